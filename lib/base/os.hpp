// File-system errors in the form "<op> <path>: <reason>", with "does not exist" recognisable,
// and reading a whole file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace lib {

// ErrNotExist is the cause of every error about a file or directory that does not exist.
inline constexpr Sentinel ErrNotExist{"file does not exist"};

// PathError makes "<op> <path>: <strerror(errnum)>"; ENOENT errors carry ErrNotExist.
Error PathError(std::string_view op, std::string_view path, int errnum);

// WriteAll writes all of data to fd, going on after short writes and EINTR, and returns 0 or
// the errno of the failing write (EIO for a write that makes no progress). write is the call
// it makes; tests that must make a write fail pass their own.
using writeFunc = ssize_t (*)(int fd, const void* buf, std::size_t n);
int WriteAll(int fd, std::string_view data, writeFunc write = ::write);

// ReadFile returns the whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// ErrFileTooLarge is the cause of ReadFileAtMost's error for a file above its limit.
inline constexpr Sentinel ErrFileTooLarge{"file too large"};

// ReadFileAtMost reads the file at path like ReadFile, but refuses one of more than maxBytes
// ("read <path>: file too large (<size> bytes, at most <max>)") before reading it into memory,
// and, with noFollow, a symbolic link in the path's last component (the open fails with ELOOP).
Result<std::string> ReadFileAtMost(const std::string& path, std::size_t maxBytes, bool noFollow);

// Errno is the error of a failed system call: one sentinel per errno value, program-wide, whose
// text is strerror's with its first letter lowered ("operation not permitted", "invalid
// argument"). Wrap it to keep the cause recognisable: err.Is(lib::Errno(EINVAL)).
const Sentinel& Errno(int errnum);

}  // namespace lib
