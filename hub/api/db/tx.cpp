/*
 * Judges a statement by its affected-row count, after it has run.
 */
#include "hub/api/db/tx.hpp"

#include "hub/api/db/errors.hpp"
#include "lib/base/panic.hpp"

namespace db {

lib::Error execOneRow(TX& tx, std::string_view verb, std::string_view sql,
                      std::span<const Arg> args) {
  auto n = tx.Exec(sql, args);
  if (!n.ok()) return n.error();
  if (*n == 0) return ErrNotFound;
  // On a plain database handle the change is already committed when this throws.
  if (*n > 1) throw lib::Panic(fmt::format("multiple rows {}", verb));
  return {};
}

}  // namespace db
