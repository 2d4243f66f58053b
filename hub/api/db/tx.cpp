#include "hub/api/db/tx.hpp"

#include "hub/api/db/errors.hpp"
#include "lib/base/panic.hpp"

namespace db {

lib::Error execOneRow(TX& tx, std::string_view verb, std::string_view sql,
                      std::span<const Arg> args) {
  auto n = tx.Exec(sql, args);
  if (!n.ok()) return n.error();
  if (*n == 0) return ErrNotFound;
  if (*n > 1) throw lib::Panic(fmt::format("multiple rows {}", verb));
  return {};
}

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

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace db
