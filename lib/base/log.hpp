// The process-wide line logger: whole lines to standard error, never interleaved, with no date
// or time prefix. Tests swap the sink to capture lines.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib {

// LogLine writes one line (a newline is added) through the current sink. Safe from any thread.
void LogLine(std::string_view line);

// Logf formats one line with {fmt} syntax and logs it.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Fatalf logs one line and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view line);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// LogSink receives each line without its newline. Calls are serialised by the logger.
using LogSink = std::function<void(std::string_view)>;

// SetLogSink replaces the sink and returns the previous one; an empty sink means standard error.
LogSink SetLogSink(LogSink sink);

// CapturedLog collects every line logged while it lives (tests only).
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Lines returns a copy of the lines captured so far.
  std::vector<std::string> Lines() const;
  // Contains reports whether some captured line contains text.
  bool Contains(std::string_view text) const;

 private:
  struct state;
  std::shared_ptr<state> st;
  LogSink previous;
};

}  // namespace lib
