// Private network namespaces for tests that need real interfaces: the work runs in a child
// process that has a network namespace of its own, so nothing it creates reaches the host's.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

namespace peertest {

// problems collects what a check inside a namespace's child found wrong.
struct problems {
  std::string out;
  void add(const std::string& what) { out += (out.empty() ? "" : "; ") + what; }
  template <class A, class B>
  void eq(const A& got, const B& want, const char* what) {
    if (!(got == want)) add(fmt::format("{}: got {}, want {}", what, got, want));
  }
};

// inPrivateNetns runs fn in a forked child inside a new network namespace (only loopback,
// down) and returns fn's result: empty for success, else what went wrong. A child that fails to
// enter the namespace, dies or runs longer than a minute is reported the same way. Call it only
// while the test process has a single thread.
std::string inPrivateNetns(const std::function<std::string()>& fn);

// canUsePrivateNetns reports whether this process may make network namespaces (root, or a
// container that allows it); tests skip otherwise.
bool canUsePrivateNetns();

// shell runs a command line with /bin/sh and returns empty on status 0, else the command and its
// status. Meant for ip(8) inside inPrivateNetns.
std::string shell(const std::string& cmd);

}  // namespace peertest
