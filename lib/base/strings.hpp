// Text helpers shared by the hub and the node: ASCII letter case for protocol texts (header names,
// host names), locale-free, bytes above 0x7F unchanged; and trimming white space.
#pragma once

#include <string>
#include <string_view>

namespace lib {

constexpr char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ToLowerASCII returns s with A-Z turned into a-z.
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

// EqualFold reports whether a and b are the same text apart from the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// TrimSpace removes white space (ASCII and the other Unicode White_Space characters in UTF-8)
// from both ends of s: for names and addresses typed into the administration pages.
std::string_view TrimSpace(std::string_view s);

// TrimHTTPSpace removes space, tab, CR and LF, and nothing else (not VT, FF or any byte above
// 0x7F), from both ends of s: for header values, their parameters and multipart lines.
std::string_view TrimHTTPSpace(std::string_view s);

}  // namespace lib
