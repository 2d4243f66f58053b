#include "lib/base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Logger, LinesStayWholeUnderConcurrency) {
  lib::CapturedLog log;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) lib::Logf("[T{}] line {} {}", t, i, std::string(50, 'x'));
    });
  }
  threads.clear();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) {
    EXPECT_EQ(l.substr(0, 2), "[T");
    EXPECT_EQ(l.back(), 'x');
  }
  EXPECT_TRUE(log.Contains("[T3] line 199"));
}

}  // namespace
