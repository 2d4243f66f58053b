#include "lib/base/log_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(LogLimit, TenLinesASecondThenOneSummary) {
  lib::FakeClock clock;
  lib::LogLimit limit(clock);
  std::vector<std::string> lines;
  const auto sink = [&](std::string line) { lines.push_back(std::move(line)); };
  // A flood of 1,000 lines in one second: the first ten, unchanged.
  for (int i = 0; i < 1000; ++i) {
    limit.Logf(sink, "Failed to decrypt data packet");
    clock.Advance(std::chrono::microseconds(900));
  }
  ASSERT_EQ(lines.size(), 10u);
  for (const std::string& l : lines) EXPECT_EQ(l, "Failed to decrypt data packet");
  // The next second starts with the count of the one before.
  clock.Advance(milliseconds(200));
  lines.clear();
  limit.Logf(sink, "Failed to decrypt data packet");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to decrypt data packet ... (990 similar lines suppressed)",
                       "Failed to decrypt data packet"}));
  // A quiet kind logs every line and no summary.
  clock.Advance(std::chrono::seconds(5));
  lines.clear();
  for (int i = 0; i < 3; ++i) limit.Logf(sink, "Dropping data packet as duplicate: {}", i);
  EXPECT_EQ(lines, (std::vector<std::string>{"Dropping data packet as duplicate: 0",
                                             "Dropping data packet as duplicate: 1",
                                             "Dropping data packet as duplicate: 2"}));
}

TEST(LogLimit, AFloodLogsElevenLinesASecond) {
  lib::FakeClock clock;
  lib::LogLimit limit(clock);
  int lines = 0;
  const auto sink = [&](const std::string&) { ++lines; };
  for (int i = 0; i < 10 * 100'000; ++i) {  // 10 s at 100,000 a second
    limit.Logf(sink, "Unknown stream ID: {}", i);
    clock.Advance(std::chrono::microseconds(10));
  }
  EXPECT_LE(lines, 10 * 11 + 1);
  EXPECT_GE(lines, 10 * 11 - 1);
}

TEST(LogLimit, SummaryNamesTheKind) {
  struct row {
    const char* format;
    std::string want;
  };
  const row rows[] = {
      {"Failed to decrypt data packet", "Failed to decrypt data packet ... (3 similar"},
      {"Unknown stream ID: {}", "Unknown stream ID ... (3 similar"},
      {"[MCReader] Failed to open discovery packet?",
       "[MCReader] Failed to open discovery packet? ... (3 similar"},
      {"Invalid signature on discovery packet.", "Invalid signature on discovery packet ... (3"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(lib::LogLimit::SuppressedLine(r.format, 3).substr(0, r.want.size()), r.want);
  }
  EXPECT_EQ(lib::LogLimit::SuppressedLine("x", 12), "x ... (12 similar lines suppressed)");
}

}  // namespace
