/*
 * Parks the deferred handle of each request in a queue, so that a test can answer it later. The
 * handler and the gone callback change their counters under one mutex and then notify. WaitHeld
 * and WaitGone sleep on that condition until a counter reaches n or the limit passes.
 */
#include "lib/webutil/webtest/holder.hpp"

namespace webtest {

namespace {
constexpr auto waitLimit = std::chrono::seconds(10);
}  // namespace

webutil::Handler Holder::Handler() {
  return [this](webutil::ResponseWriter& w, webutil::Request& r) {
    auto d = w.Defer();
    if (!d) {
      webutil::PlainError(w, "cannot defer", 500);
      return;
    }
    // The callback takes mu itself, so it is registered before this function locks mu.
    d->OnGone([this] {
      std::lock_guard lock(mu);
      ++goneCount;
      changed.notify_all();
    });
    std::lock_guard lock(mu);
    kept.push_back(held{.path = r.path, .handle = std::move(d)});
    ++heldCount;
    changed.notify_all();
  };
}

bool Holder::WaitHeld(std::size_t n) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, waitLimit, [&] { return heldCount >= n; });
}

bool Holder::WaitGone(std::size_t n) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, waitLimit, [&] { return goneCount >= n; });
}

Holder::held Holder::Take() {
  std::lock_guard lock(mu);
  if (kept.empty()) return {};
  held h = std::move(kept.front());
  kept.pop_front();
  return h;
}

std::size_t Holder::Gone() const {
  std::lock_guard lock(mu);
  return goneCount;
}

bool Answer(webutil::Deferred& d, int status, std::string_view body) {
  return d.Complete([&](webutil::ResponseWriter& w) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(body);
  });
}

}  // namespace webtest
