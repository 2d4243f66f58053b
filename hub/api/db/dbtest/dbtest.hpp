// Test helpers for the hub's storage: a fresh temporary directory per test and a database there
// with the hub's schema applied.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/basetest/temp_dir.hpp"
#include "lib/embed/fs.hpp"
#include "lib/sqliteutil/db.hpp"

namespace dbtest {

// TempDir is a fresh temporary directory, removed when the test ends.
using TempDir = basetest::TempDir;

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
