// File-system errors in the form "<op> <path>: <reason>", with "does not exist" recognisable,
// and reading a whole file.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace lib {

// ErrNotExist is the cause of every error about a file or directory that does not exist.
inline constexpr Sentinel ErrNotExist{"file does not exist"};

// PathError makes "<op> <path>: <strerror(errnum)>"; ENOENT errors carry ErrNotExist.
Error PathError(std::string_view op, std::string_view path, int errnum);

// ReadFile returns the whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

}  // namespace lib
