// Quote: text in double quotes with backslash escapes, for error messages and usage texts that
// show a value as the user typed it ("parsing \"x\": invalid syntax").
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lib {

// Quote returns s in double quotes. Quotes and backslashes get a backslash; control characters
// become \n, \t, ... or \xNN; bytes that are not UTF-8 become \xNN; other UTF-8 stays as it is.
std::string Quote(std::string_view s);

// EscapeControls returns s with the escapes of Quote but without the quotes (and with quotes
// left as they are): for text from outside (a peer's name, a hub's answer) in a log line, where
// a new line or a terminal's escape byte must not forge lines or reach the terminal raw.
std::string EscapeControls(std::string_view s);

// Escaped formats as EscapeControls of its text: lib::Logf("{}", lib::Escaped{name}).
struct Escaped {
  std::string_view text;
};

// UTF8Len returns the length of the valid UTF-8 sequence at the start of s (1 for ASCII), or 0
// when s is empty or starts with a byte that begins no valid sequence (overlong forms and
// surrogates included).
std::size_t UTF8Len(std::string_view s);

}  // namespace lib

template <>
struct fmt::formatter<lib::Escaped> : fmt::formatter<std::string_view> {
  auto format(const lib::Escaped& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lib::EscapeControls(e.text), ctx);
  }
};
