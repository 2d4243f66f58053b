// Test helpers for the hub's storage: a fresh temporary directory per test and a database there
// with the hub's schema applied.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/embed/fs.hpp"
#include "lib/sqliteutil/db.hpp"

namespace dbtest {

// TempDir is a new directory below $ZARN_TEST_TMPDIR (or /tmp), removed with everything in it
// when the TempDir is destroyed. A directory that cannot be made ends the test program.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "db");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // File returns the path of name inside the directory.
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// Migrations returns the hub's migration files, as the hub builds them in.
const embed::FS& Migrations();

// OpenMigrated opens (creating it) the database file path and applies the hub's migrations.
// A failure ends the test program with the error.
sqliteutil::DB OpenMigrated(const std::string& path);

// Fresh is a fixture with a migrated database "db.sqlite3" in its own temporary directory.
class Fresh : public testing::Test {
 protected:
  // Count returns the result of "SELECT count(*) FROM <table>"; -1 on failure.
  std::int64_t Count(std::string_view table);

  TempDir dir;
  sqliteutil::DB db = OpenMigrated(dir.File("db.sqlite3"));
};

}  // namespace dbtest
