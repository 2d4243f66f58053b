// A handler that defers every request and keeps the handles, for tests of answers that come
// later (ResponseWriter::Defer) over each transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/webutil/http.hpp"

namespace webtest {

// Holder keeps the deferred requests of its Handler in arrival order, and counts those that
// went before they were answered. Safe from any thread; it must outlive the server.
class Holder {
 public:
  struct held {
    std::string path;
    std::shared_ptr<webutil::Deferred> handle;
  };

  // Handler defers each request and keeps it; a writer that cannot defer is answered 500
  // "cannot defer".
  webutil::Handler Handler();
  // WaitHeld waits until n requests have been held in all (taken or not), WaitGone until n have
  // gone; false after 10 s.
  bool WaitHeld(std::size_t n);
  bool WaitGone(std::size_t n);
  // Take removes and returns the oldest kept request; its handle is null when none is kept.
  held Take();
  std::size_t Gone() const;

 private:
  mutable std::mutex mu;
  std::condition_variable changed;
  std::deque<held> kept;
  std::size_t heldCount = 0;
  std::size_t goneCount = 0;
};

// Answer completes d with status and a plain-text body; false when Complete ran nothing.
bool Answer(webutil::Deferred& d, int status, std::string_view body);

}  // namespace webtest
