#include "lib/base/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "lib/base/os.hpp"

namespace lib {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

// writeStderr writes the line with its newline in as few write calls as the kernel allows; the
// logger's lock keeps other lines out of the middle.
void writeStderr(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  WriteAll(STDERR_FILENO, buf);  // a failure has nowhere left to be reported
}

}  // namespace

void LogLine(std::string_view line) {
  std::lock_guard lock(logMutex());
  if (currentSink()) {
    currentSink()(line);
  } else {
    writeStderr(line);
  }
}

void FatalLine(std::string_view line) {
  LogLine(line);
  std::_Exit(1);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

struct CapturedLog::state {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

CapturedLog::CapturedLog() : st(std::make_shared<state>()) {
  previous = SetLogSink([s = st](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
  });
}

CapturedLog::~CapturedLog() { SetLogSink(std::move(previous)); }

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(st->mu);
  return st->lines;
}

bool CapturedLog::Contains(std::string_view text) const {
  std::lock_guard lock(st->mu);
  for (const std::string& l : st->lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace lib
