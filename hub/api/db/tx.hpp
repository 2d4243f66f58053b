// What every record function shares: the executor TX, the one-row rule of updates and deletes,
// and the iteration over the rows of a caller's query.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sqliteutil/executor.hpp"

namespace db {

// TX is what every record function runs its statements on: the database handle (each statement
// commits on its own) or an open transaction (sqliteutil::WithTx).
using TX = sqliteutil::Executor;
using sqliteutil::Arg;

// execOneRow runs an update or delete whose WHERE clause names a whole primary key and applies
// the one-row rule: 0 affected rows give ErrNotFound, 1 success. More than 1 is a broken
// invariant: it throws lib::Panic("multiple rows <verb>"), verb being "updated" or "deleted",
// which ends the current request and nothing else. A failing statement returns its error.
lib::Error execOneRow(TX& tx, std::string_view verb, std::string_view sql,
                      std::span<const Arg> args);

// Iteration goes over the rows of a query as (row, error) pairs, for a range-for loop:
//
//   for (auto& [peer, err] : db::Peer_Iterate(tx, query, {networkID})) { ... }
//
// A query that cannot run yields exactly one pair (empty row, the error). Every result row
// yields (row, scan error). A failure while stepping to the next row yields one last pair
// (empty row, the error) instead of passing for the end of the rows. Leaving the loop early
// stops it; the result set is closed when the rows run out or the Iteration is destroyed. An
// Iteration is walked once.
template <class T>
class Iteration {
 public:
  using value_type = std::pair<T, lib::Error>;
  using scanFunc = lib::Error (*)(sqliteutil::Rows&, T&);

  Iteration(lib::Result<sqliteutil::Rows> r, scanFunc s) : rows(std::move(r)), scan(s) {}
  Iteration(Iteration&&) noexcept = default;
  Iteration(const Iteration&) = delete;
  Iteration& operator=(const Iteration&) = delete;

  class iterator {
   public:
    using value_type = Iteration::value_type;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    value_type& operator*() const { return it->current; }
    value_type* operator->() const { return &it->current; }
    iterator& operator++() {
      it->advance();
      return *this;
    }
    void operator++(int) { it->advance(); }
    bool operator==(std::default_sentinel_t) const { return it->done; }

   private:
    friend class Iteration;
    explicit iterator(Iteration* i) : it(i) {}
    Iteration* it = nullptr;
  };

  iterator begin() {
    advance();
    return iterator(this);
  }
  std::default_sentinel_t end() const { return {}; }

 private:
  void advance() { done = !fetch(); }

  // fetch puts the next pair into current and reports whether there was one.
  bool fetch() {
    if (last) return false;
    if (!rows.ok()) {
      last = true;
      current = {T{}, rows.error()};
      return true;
    }
    if (rows->Next()) {
      T row{};
      lib::Error err = scan(*rows, row);
      current = {std::move(row), std::move(err)};
      return true;
    }
    last = true;
    lib::Error err = rows->Err();
    rows->Close();
    if (!err) return false;
    current = {T{}, std::move(err)};
    return true;
  }

  lib::Result<sqliteutil::Rows> rows;
  scanFunc scan;
  value_type current{};
  bool last = false;  // no pair comes after current
  bool done = false;  // the iteration has ended
};

// listAll consumes an iteration: the rows in query order, or the first error and no list.
template <class T>
lib::Result<std::vector<T>> listAll(Iteration<T> it) {
  std::vector<T> out;
  for (auto& [row, err] : it) {
    if (err) return err;
    out.push_back(std::move(row));
  }
  return out;
}

// getFirst returns the first row of a query, ErrNotFound when there is none.
template <class T>
lib::Result<T> getFirst(Iteration<T> it) {
  for (auto& [row, err] : it) {
    if (err) return err;
    return std::move(row);
  }
  return sqliteutil::ErrNoRows;
}

// spanOf views an argument list written in braces.
inline std::span<const Arg> spanOf(std::initializer_list<Arg> args) {
  return std::span<const Arg>(args.begin(), args.size());
}

}  // namespace db
