/*
 * Runs a test's work in a forked child and carries its verdict back as text through a pipe. The
 * child writes the string and exits; the parent reads to end of file, reaps the child and appends
 * any abnormal status. Empty text thus means that every step succeeded.
 */
#include "peer/io/iotest/netns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace peertest {

namespace {

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string inPrivateNetns(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fmt::format("pipe: {}", std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return fmt::format("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(60);  // a stuck child ends as a failure, not a hung test
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
    } else {
      out = fn();
    }
    writeAll(p[1], out);
    ::_exit(0);  // no exit handlers: they belong to the parent
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid, because a child with more text than the pipe holds would
  // block in write and never exit.
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by its alarm has not exited normally, so it is reported even if it wrote
  // nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += fmt::format("{}child ended with status {:#x}", out.empty() ? "" : "; ", status);
  }
  return out;
}

bool canUsePrivateNetns() {
  // The probe forks once; later calls reuse its answer.
  static const bool ok = inPrivateNetns([] { return std::string(); }).empty();
  return ok;
}

std::string shell(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  if (st == 0) return {};
  return fmt::format("{}: status {:#x}", cmd, st);
}

}  // namespace peertest
