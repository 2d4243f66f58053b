// Test helper: the first column of a query's rows, for tests that check what a database holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/sqliteutil/executor.hpp"

namespace sqlitetest {

// Column runs sql and returns the first column of every row as text. A failing query, scan or
// step fails the running test and returns the rows read so far.
std::vector<std::string> Column(sqliteutil::Executor& db, std::string_view sql);

}  // namespace sqlitetest
