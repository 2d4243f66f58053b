#include "lib/base/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace lib {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(errnum));
  if (errnum == ENOENT) return Error::WithCause(std::move(text), ErrNotExist);
  return Error::New(std::move(text));
}

int WriteAll(int fd, std::string_view data, writeFunc write) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // a write that makes no progress would loop forever
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileAtMost(path, std::numeric_limits<std::size_t>::max(), false);
}

Result<std::string> ReadFileAtMost(const std::string& path, std::size_t maxBytes, bool noFollow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return PathError("open", path, errno);
  const auto tooLarge = [&](std::size_t size) {
    ::close(fd);
    return Error::WithCause(
        fmt::format("read {}: file too large ({} bytes, at most {})", path, size, maxBytes),
        ErrFileTooLarge);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("stat", path, e);
  }
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return tooLarge(static_cast<std::size_t>(st.st_size));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    // A file that grows while it is read (or one with no size, like those of /proc) is held to
    // the limit as well.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return tooLarge(out.size() + static_cast<std::size_t>(n));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// errnoText is one errno value's sentinel and the text it points into; neither ever moves.
struct errnoText {
  std::string text;
  Sentinel sentinel;
};

std::unique_ptr<errnoText> makeErrnoText(int errnum) {
  auto t = std::make_unique<errnoText>();
  char buf[128];
  // The GNU strerror_r returns its text, which may or may not be in buf.
  t->text = ::strerror_r(errnum, buf, sizeof buf);
  if (!t->text.empty()) {
    t->text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t->text[0])));
  }
  t->sentinel = Sentinel{t->text};
  return t;
}

}  // namespace

const Sentinel& Errno(int errnum) {
  // The sentinels live as long as the process: errors that hold them may outlive any owner.
  static std::mutex mu;
  static std::map<int, std::unique_ptr<errnoText>>* texts =
      new std::map<int, std::unique_ptr<errnoText>>();
  std::lock_guard l(mu);
  std::unique_ptr<errnoText>& t = (*texts)[errnum];
  if (!t) t = makeErrnoText(errnum);
  return t->sentinel;
}

}  // namespace lib
