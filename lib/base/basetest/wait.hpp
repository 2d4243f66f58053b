// Waiting in tests for what another thread does: a condition polled up to a deadline, so that
// a test takes as long as the work and fails, rather than hangs, when it never comes.
#pragma once

#include <chrono>
#include <functional>

namespace basetest {

// WaitFor polls done every millisecond until it holds or limit has passed, and reports whether
// it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace basetest
