#include "lib/base/clock.hpp"

namespace lib {

namespace {
class systemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  int64_t UnixSeconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

const Clock& SystemClock() {
  static const systemClock c;
  return c;
}

}  // namespace lib
