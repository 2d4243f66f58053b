#include "lib/base/log_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

// When the flood stops, the count of its last second still comes, from the once-a-second flush.
TEST(LogLimit, FlushReportsTheLastSecondOfAFlood) {
  lib::FakeClock clock;
  lib::LogLimit limit(clock);
  std::vector<std::string> lines;
  const auto sink = [&](std::string line) { lines.push_back(std::move(line)); };
  limit.Flush(sink);  // nothing logged yet
  for (int i = 0; i < 25; ++i) limit.Logf(sink, "Unknown stream ID: {}", i);
  ASSERT_EQ(lines.size(), 10u);
  limit.Flush(sink);  // the second has not ended
  EXPECT_EQ(lines.size(), 10u);
  clock.Advance(std::chrono::seconds(1));
  limit.Flush(sink);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "Unknown stream ID ... (15 similar lines suppressed)");
  clock.Advance(std::chrono::seconds(1));
  limit.Flush(sink);  // counted once
  EXPECT_EQ(lines.size(), 11u);
  // The second the flush opened admits ten lines again.
  lines.clear();
  for (int i = 0; i < 12; ++i) limit.Logf(sink, "Unknown stream ID: {}", i);
  EXPECT_EQ(lines.size(), 10u);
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

// The conn reader and the multicast reader share a node's limits.
TEST(LogLimit, ThreadsShareOneLimit) {
  lib::LogLimit limit;
  std::atomic<int> admitted{0};
  std::atomic<std::uint64_t> counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        std::uint64_t suppressed = 0;
        if (limit.Admit(suppressed)) admitted.fetch_add(1);
        counted.fetch_add(suppressed);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 80,000 calls in far less than a few seconds: ten lines for each second begun, and every
  // refused line counted once a new second began.
  EXPECT_GE(admitted.load(), 10);
  EXPECT_LE(admitted.load(), 60);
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
