/*
 * Drains a query's cursor into a vector of strings, reporting failures through non-fatal
 * expectations.
 */
#include "lib/sqliteutil/sqlitetest/column.hpp"

#include <gtest/gtest.h>

#include "lib/base/basetest/error_matchers.hpp"

namespace sqlitetest {

std::vector<std::string> Column(sqliteutil::Executor& db, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = db.Query(sql);
  EXPECT_OK(rows);
  if (!rows.ok()) return out;
  while (rows->Next()) {
    std::string s;
    // Scan's field count must match the query's, so sql must select exactly one column.
    EXPECT_OK(rows->Scan(s));
    out.push_back(s);
  }
  EXPECT_OK(rows->Err());
  return out;
}

}  // namespace sqlitetest
