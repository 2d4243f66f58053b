/*
 * Parses command-line flags into variables owned by the caller. String, Bool and Int record a
 * destination pointer and its current value as the default; Parse then walks the arguments,
 * parseFlag splits each into name and value, and assign converts the value and writes it through
 * the pointer. Flags must therefore be registered before Parse, and their destinations must still
 * exist when it runs. A failure writes its message and the usage text to stderr and ends the
 * parse.
 */
#include "lib/base/flag.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "lib/base/os.hpp"
#include "lib/base/quote.hpp"

namespace lib {
namespace {

// parseBool accepts the spellings of true and false that command lines commonly use.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return false;
  return std::nullopt;
}

// parseInt accepts decimal digits with an optional sign, within int.
std::optional<int> parseInt(std::string_view s) {
  std::size_t i = s.starts_with('-') || s.starts_with('+') ? 1 : 0;
  // Eleven characters are enough for "-2147483648", and the limit keeps the sum below far from
  // overflowing a long long. It also refuses longer zero-padded numbers. An empty string or a lone
  // sign stops here, so s[0] below exists.
  if (i == s.size() || s.size() > 11) return std::nullopt;
  long long v = 0;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  if (s[0] == '-') v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

void writeStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

}  // namespace

// The default text is taken from *dst now, so the variable must hold its default before
// registration, and Usage still shows that default after Parse has overwritten it.
void FlagSet::String(std::string name, std::string* dst, std::string usage) {
  flags.push_back(flag{.name = std::move(name),
                       .usage = std::move(usage),
                       .str = dst,
                       .boolean = nullptr,
                       .defaultText = *dst});
}

void FlagSet::Bool(std::string name, bool* dst, std::string usage) {
  flags.push_back(flag{.name = std::move(name),
                       .usage = std::move(usage),
                       .str = nullptr,
                       .boolean = dst,
                       .defaultText = *dst ? "true" : "false"});
}

void FlagSet::Int(std::string name, int* dst, std::string usage) {
  flags.push_back(flag{.name = std::move(name),
                       .usage = std::move(usage),
                       .integer = dst,
                       .defaultText = std::to_string(*dst)});
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // After a failure or a help request rest stays empty, but flags assigned before that point keep
  // their new values.
  rest.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ("-" alone included)
    ++i;
    if (s == "--") break;  // "--" ends the flags and is dropped
    // i already points past the flag; parseFlag moves it once more when it takes the next argument
    // as the value.
    if (Outcome o = parseFlag(s, args, i); o != Outcome::ok) return o;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

FlagSet::Outcome FlagSet::parseFlag(const std::string& s, const std::vector<std::string>& args,
                                    std::size_t& i) {
  // One dash or two mean the same. Parse has checked that s has at least two characters, so s[1]
  // is there.
  std::string_view name = std::string_view(s).substr(s[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  std::optional<std::string_view> value;
  // Splits at the first '=', so "-a=b=c" gives the name "a" and the value "b=c". "-a=" gives an
  // empty value, which is not the same as no value.
  if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto f = std::find_if(flags.begin(), flags.end(), [&](const flag& x) { return x.name == name; });
  if (f == flags.end()) {
    // Reached only when no flag of that name is registered, so a program may define its own "h" or
    // "help".
    if (name == "help" || name == "h") {
      PrintUsage();
      return Outcome::help;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  // A boolean never takes the next argument: "-insecure false" leaves "false" as the first
  // non-flag argument.
  if (f->boolean == nullptr && !value && i < args.size()) value = args[i++];
  std::string err = assign(*f, name, value);
  if (!err.empty()) return fail(err);
  return Outcome::ok;
}

// Returns an empty string on success, else the message for fail. The destination is written only
// once the value has parsed.
std::string FlagSet::assign(const flag& f, std::string_view name,
                            std::optional<std::string_view> value) {
  if (f.boolean != nullptr) {
    // A bare "-x" means true, but "-x=" has an empty value, which parseBool refuses.
    std::optional<bool> b = value ? parseBool(*value) : true;
    if (!b)
      return fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name);
    *f.boolean = *b;
    return {};
  }
  if (!value) return fmt::format("flag needs an argument: -{}", name);
  if (f.integer != nullptr) {
    std::optional<int> n = parseInt(*value);
    if (!n) return fmt::format("invalid value {} for flag -{}: parse error", Quote(*value), name);
    *f.integer = *n;
    return {};
  }
  *f.str = std::string(*value);
  return {};
}

FlagSet::Outcome FlagSet::fail(const std::string& line) const {
  writeStderr(line + "\n" + Usage());
  return Outcome::error;
}

// Returns only when parsing succeeded; help exits with status 0 and a bad command line with 2.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::ok:
      return;
    case Outcome::help:
      std::exit(0);
    case Outcome::error:
      std::exit(2);
  }
}

std::string FlagSet::Usage() const {
  // Sorts pointers, so the registration order in flags stays as it is.
  std::vector<const flag*> sorted;
  for (const flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const flag* a, const flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program);
  for (const flag* f : sorted) {
    out += "  -" + f->name;
    if (f->str != nullptr) out += " string";
    if (f->integer != nullptr) out += " int";
    out += "\n    \t";
    for (char c : f->usage) {
      // Later lines of a usage text get the same indent as the first.
      if (c == '\n') {
        out += "\n    \t";
      } else {
        out.push_back(c);
      }
    }
    // Defaults that are empty, false or 0 are left out of the text.
    if (f->str != nullptr && !f->defaultText.empty()) {
      out += " (default " + Quote(f->defaultText) + ")";
    } else if (f->boolean != nullptr && f->defaultText == "true") {
      out += " (default true)";
    } else if (f->integer != nullptr && f->defaultText != "0") {
      out += " (default " + f->defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const { writeStderr(Usage()); }

}  // namespace lib
