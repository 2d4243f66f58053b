/*
 * Caches sodium_init's outcome in a static, so a failure is never retried.
 */
#include "lib/base/sodium.hpp"

#include <sodium.h>

namespace lib {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace lib
