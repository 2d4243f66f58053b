// Request logging: one line per request of a wrapped route, written whole to standard error with
// no date or time:
//   127.0.0.1:41234 "GET /admin/network/list/ HTTP/1.1" 200 1432 1.5ms
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/webutil/http.hpp"

namespace webutil {

// responseWriterWrapper records what its handler answered: httpStatus is the status the handler
// set, 0 until it sets one or writes body bytes (the first write sets 200); responseSize is the
// sum of the lengths of the bytes offered to Write, whatever the connection then took. When its
// handler defers, the late answer is recorded by a wrapper of its own and, when request is set
// (WithLogging), logged when it has been written.
class responseWriterWrapper final : public ResponseWriter {
 public:
  explicit responseWriterWrapper(ResponseWriter& w) : inner(w) {}
  Header& Headers() override { return inner.Headers(); }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;
  std::size_t WriteShared(const std::shared_ptr<const std::string>& data) override;
  std::shared_ptr<Deferred> Defer() override;

  int httpStatus = 0;
  std::size_t responseSize = 0;
  bool deferred = false;             // the handler deferred its answer (Defer gave a handle)
  const Request* request = nullptr;  // the request to log, and when it began
  std::chrono::steady_clock::time_point start{};

 private:
  ResponseWriter& inner;
};

// WithLogging returns a handler that runs inner with a fresh responseWriterWrapper and then logs
// remote address, method, path (without query; control bytes as %XX, so that no path can start
// a line of its own), protocol, status, size and elapsed time (on a monotonic clock). A deferred
// answer is logged when it is completed, with the time from the request's start; a request
// that goes before its answer is not logged.
Handler WithLogging(Handler inner);

// FormatDuration prints d as a duration: "0s"; below a second a decimal number with the unit ns,
// µs or ms and no trailing fractional zeros ("1.5ms", "830.2µs", "12ns"); from a second up hours,
// minutes and seconds ("2.25s", "1m30s", "2h0m0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace webutil
