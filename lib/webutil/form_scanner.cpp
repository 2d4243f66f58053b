#include "lib/webutil/form_scanner.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "lib/base/quote.hpp"

namespace webutil {
namespace {

lib::Error syntaxError(std::string_view text) {
  return lib::Error::New("parsing " + lib::Quote(text) + ": invalid syntax");
}

lib::Error rangeError(std::string_view text) {
  return lib::Error::New("parsing " + lib::Quote(text) + ": value out of range");
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// parseUnsigned reads decimal digits only, within max.
template <class T>
lib::Error parseUnsigned(std::string_view text, T& val) {
  if (!allDigits(text)) return syntaxError(text);
  T v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return rangeError(text);
  if (ec != std::errc() || end != text.data() + text.size()) return syntaxError(text);
  val = v;
  return {};
}

// parseSigned reads an optional sign and decimal digits, within the type's range.
template <class T>
lib::Error parseSigned(std::string_view text, T& val) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return syntaxError(text);
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec == std::errc::result_out_of_range) return rangeError(text);
  if (ec != std::errc() || end != digits.data() + digits.size()) return syntaxError(text);
  using U = std::make_unsigned_t<T>;
  // The most negative value has one more unit of magnitude than the most positive one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<T>::max())) +
      (negative ? 1 : 0);
  if (mag > limit) return rangeError(text);
  val = negative ? static_cast<T>(static_cast<U>(0 - mag)) : static_cast<T>(mag);
  return {};
}

// belowOne reports whether the magnitude of a well-formed decimal number is below 1, judged
// from its digits and exponent alone (the number may be too large or small for any type).
bool belowOne(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  std::int64_t exp = 0;
  if (std::size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    s = s.substr(0, e);
    bool neg = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
    if (x.size() > 15) {
      exp = std::int64_t{1} << 60;  // beyond any digit count a text can hold
    } else {
      std::from_chars(x.data(), x.data() + x.size(), exp);
    }
    if (neg) exp = -exp;
  }
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  std::int64_t digits = static_cast<std::int64_t>(whole.size());
  if (whole.empty()) {
    digits = -static_cast<std::int64_t>(std::min(frac.find_first_not_of('0'), frac.size()));
  }
  return exp + digits <= 0;
}

// parseFloat reads decimal floating-point notation (with an optional leading '+'), rounded to
// the type's width; a finite text beyond the type's range is a range error.
template <class T>
lib::Error parseFloat(std::string_view text, T& val) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return syntaxError(text);  // "+-1"
  }
  if (s.empty()) return syntaxError(text);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return syntaxError(text);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small rounds to zero, as arithmetic does.
    if (!belowOne(s)) return rangeError(text);
    val = s[0] == '-' ? -T(0) : T(0);
    return {};
  }
  if (ec != std::errc()) return syntaxError(text);
  val = v;
  return {};
}

}  // namespace

std::string_view FormScanner::first(std::string_view name) const {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

void FormScanner::fail(std::string_view name, lib::Error cause) {
  std::string text = "Error in field ";
  text += name;
  text += ": ";
  text += cause.Text();
  err = lib::Error::WithCause(std::move(text), std::move(cause));
}

lib::Error FormScanner::scanValue(std::string_view text, std::string& val) {
  val = std::string(text);
  return {};
}

lib::Error FormScanner::scanValue(std::string_view text, std::int8_t& val) {
  return parseSigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::int16_t& val) {
  return parseSigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::int32_t& val) {
  return parseSigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::int64_t& val) {
  return parseSigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::uint8_t& val) {
  return parseUnsigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::uint16_t& val) {
  return parseUnsigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::uint32_t& val) {
  return parseUnsigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, std::uint64_t& val) {
  return parseUnsigned(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, float& val) {
  return parseFloat(text, val);
}
lib::Error FormScanner::scanValue(std::string_view text, double& val) {
  return parseFloat(text, val);
}

}  // namespace webutil
