/*
 * Opens a database file and migrates it for storage tests, ending the program on failure because a
 * test has no use for a half-built database.
 */
#include "hub/api/db/dbtest/dbtest.hpp"

#include "embedded/dbtestMigrations.hpp"
#include "lib/base/log.hpp"
#include "lib/sqliteutil/migrate.hpp"

namespace dbtest {

const embed::FS& Migrations() { return embedded::dbtestMigrations(); }

sqliteutil::DB OpenMigrated(const std::string& path) {
  auto db = sqliteutil::DB::Open(path);
  if (!db.ok()) lib::Fatalf("dbtest: {}", db.error());
  if (lib::Error e = sqliteutil::Migrate(*db, Migrations())) lib::Fatalf("dbtest: {}", e);
  return std::move(*db);
}

std::int64_t Fresh::Count(std::string_view table) {
  // A table name cannot be a bound parameter, so it becomes part of the SQL text.
  auto row = db.QueryRow(fmt::format("SELECT count(*) FROM {}", table));
  std::int64_t n = -1;
  if (!row.ok() || row->Scan(n)) return -1;
  return n;
}

}  // namespace dbtest
