#include "lib/sqliteutil/sqlitetest/column.hpp"

#include <gtest/gtest.h>

namespace sqlitetest {

std::vector<std::string> Column(sqliteutil::Executor& db, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = db.Query(sql);
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  if (!rows.ok()) return out;
  while (rows->Next()) {
    std::string s;
    EXPECT_FALSE(rows->Scan(s));
    out.push_back(s);
  }
  EXPECT_FALSE(rows->Err());
  return out;
}

}  // namespace sqlitetest
