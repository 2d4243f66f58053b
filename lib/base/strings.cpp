#include "lib/base/strings.hpp"

#include <cstddef>

namespace lib {
namespace {

// spaceLength returns the length of the white-space character at the start (atEnd false) or the
// end (atEnd true) of s, or 0 when there is none.
std::size_t spaceLength(std::string_view s, bool atEnd) {
  static constexpr std::string_view multi[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
  };
  if (s.empty()) return 0;
  const char c = atEnd ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : multi) {
    if (atEnd ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

constexpr bool isHTTPSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::string_view TrimHTTPSpace(std::string_view s) {
  while (!s.empty() && isHTTPSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isHTTPSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace lib
