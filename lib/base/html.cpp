/*
 * Both escapers run one loop over the input, which either replaces the current byte or copies text
 * through unchanged. The forValues switch adds the stricter treatment of plus signs, NUL and
 * invalid UTF-8.
 */
#include "lib/base/html.hpp"

#include <cstddef>

#include "lib/base/quote.hpp"

namespace lib {
namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

// escape is HTMLEscape, and HTMLEscapeValue when forValues is set.
std::string escape(std::string_view s, bool forValues) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::string_view with;
    switch (s[i]) {
      case '&':
        with = "&amp;";
        break;
      case '<':
        with = "&lt;";
        break;
      case '>':
        with = "&gt;";
        break;
      case '"':
        with = "&#34;";
        break;
      case '\'':
        with = "&#39;";
        break;
      case '+':
        if (forValues) with = "&#43;";
        break;
      case '\0':
        if (forValues) with = replacementChar;
        break;
      default:
        break;
    }
    // An empty replacement means none applies, as for '+' and NUL without forValues; such bytes
    // are copied below.
    if (!with.empty()) {
      out += with;
      ++i;
      continue;
    }
    const std::size_t n = forValues ? UTF8Len(s.substr(i)) : 1;
    if (n == 0) {
      out += replacementChar;  // not UTF-8
      // Skipping a single byte lets the next one be judged afresh, so the cut-off "\xE2\x82"
      // yields two U+FFFD.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view s) { return escape(s, false); }

std::string HTMLEscapeValue(std::string_view s) { return escape(s, true); }

}  // namespace lib
