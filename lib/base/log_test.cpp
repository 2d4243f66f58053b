#include "lib/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// stderrPipe makes standard error the write end of a pipe while it lives, and a thread of its
// own drains the read end, so that writers never wait on a full pipe.
class stderrPipe {
 public:
  stderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd = fds[0];
    saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(readEnd, buf, sizeof buf);
        if (n <= 0) return;
        out.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~stderrPipe() { (void)Close(); }
  stderrPipe(const stderrPipe&) = delete;
  stderrPipe& operator=(const stderrPipe&) = delete;

  bool Ok() const { return readEnd >= 0 && saved >= 0; }
  // Close puts the old standard error back and returns everything the pipe carried.
  std::string Close() {
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);  // the pipe's last write end goes: the reader sees its end
      ::close(saved);
      saved = -1;
    }
    if (reader.joinable()) reader.join();
    if (readEnd >= 0) ::close(readEnd);
    readEnd = -1;
    return std::move(out);
  }

 private:
  int readEnd = -1;
  int saved = -1;
  std::string out;
  std::thread reader;
};

// lineOf is line i of writer t: long enough that one write of it is no longer atomic on a pipe
// (more than PIPE_BUF) and may be taken in several parts, and different for every (t, i).
std::string lineOf(int t, int i) {
  return fmt::format("[T{}] line {} ", t, i) +
         std::string(9000 + 37 * i, static_cast<char>('a' + (t * 7 + i) % 26));
}

TEST(Logger, StandardErrorGetsEveryLineWholeUnderConcurrency) {
  constexpr int writers = 8;
  constexpr int perWriter = 150;
  const lib::LogSink previous = lib::SetLogSink({});  // the logger's own standard error writer
  stderrPipe pipe;
  ASSERT_TRUE(pipe.Ok());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < perWriter; ++i) lib::LogLine(lineOf(t, i));
      });
    }
  }
  const std::string got = pipe.Close();
  lib::SetLogSink(previous);

  // Every line arrives whole and once; each writer's lines keep their order.
  std::map<int, int> next;  // writer -> the next line number expected from it
  std::size_t lines = 0;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string line = got.substr(at, end - at);
    at = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[T%d] line %d ", &t, &i), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < writers) << line.substr(0, 40);
    ASSERT_EQ(i, next[t]) << "writer " << t;
    ASSERT_TRUE(line == lineOf(t, i)) << "line " << i << " of writer " << t << " is not whole";
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, std::size_t{writers * perWriter});
  for (int t = 0; t < writers; ++t) EXPECT_EQ(next[t], perWriter) << "writer " << t;
}

}  // namespace
