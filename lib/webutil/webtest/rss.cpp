/*
 * Reads this process's resident memory from Linux's /proc and polls it, so that a test can compare
 * readings taken before, during and after a load.
 */
#include "lib/webutil/webtest/rss.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace webtest {

std::size_t RSSBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  // statm counts in pages, and its second field is the resident part: 2560 pages of 4096 bytes
  // make 10 MiB.
  f >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t RSSOnceSettled() {
  std::size_t now = RSSBytes();
  // Two equal readings 300 ms apart end the wait.
  for (std::size_t last = 0; now != last;) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    now = RSSBytes();
  }
  return now;
}

std::size_t RSSBackWithin(std::size_t before, std::size_t slack) {
  std::size_t now = RSSBytes();
  for (int i = 0; i < 30 && now > before + slack; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = RSSBytes();
  }
  return now;
}

void PrintRSS(std::size_t before, std::size_t during, std::size_t after, std::string_view held) {
  const auto mib = [](std::size_t b) { return static_cast<double>(b) / (1024 * 1024); };
  std::printf("RSS %.1f MiB before, %.1f MiB during, %.1f MiB after %.*s\n", mib(before),
              mib(during), mib(after), static_cast<int>(held.size()), held.data());
}

}  // namespace webtest
