// Statements on one SQLite connection: bound arguments, affected-row counts, and row cursors that
// scan columns into typed fields. DB and Tx (db.hpp) both are an Executor; the hub's record layer
// takes an Executor and does not care which.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sqliteutil/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqliteutil {

struct pooledConn;  // stmt_cache.hpp
struct cachedStmt;

// Integers that fit a signed 64-bit INTEGER, and unsigned 64-bit ones, which may not.
template <class I>
concept narrowInteger =
    std::integral<I> && !std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < 8);
template <class I>
concept wideUnsigned = std::unsigned_integral<I> && sizeof(I) == 8;

// Arg is one statement argument. Integers and booleans bind as INTEGER (true is 1), texts as TEXT,
// byte strings as BLOB (an empty one as a zero-length BLOB, never NULL); only nullptr binds NULL.
// An Arg owns its value, so a list of them may outlive the variables it was made from. The
// constructors are implicit, so that an argument list reads {id, name, true}.
class Arg {
 public:
  struct null {};
  using value = std::variant<null, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

  Arg(std::nullptr_t) : v(null{}) {}
  Arg(bool b) : v(std::int64_t{b ? 1 : 0}) {}
  template <narrowInteger I>
  Arg(I i) : v(static_cast<std::int64_t>(i)) {}
  template <wideUnsigned I>
  Arg(I i) = delete;  // convert explicitly, knowing the value fits
  Arg(double d) : v(d) {}
  Arg(const char* s) : v(std::string(s)) {}
  Arg(std::string_view s) : v(std::string(s)) {}
  Arg(const std::string& s) : v(s) {}
  Arg(std::string&& s) : v(std::move(s)) {}
  Arg(std::span<const std::uint8_t> b) : v(std::vector<std::uint8_t>(b.begin(), b.end())) {}
  Arg(const std::vector<std::uint8_t>& b) : v(b) {}
  Arg(std::vector<std::uint8_t>&& b) : v(std::move(b)) {}

  const value& get() const { return v; }

 private:
  value v;
};

// conn is a borrowed connection with its statement cache: it goes back to its pool (or is
// closed) when the last holder lets go. A cursor holds one, so its connection stays borrowed
// until the cursor is closed.
using conn = std::shared_ptr<pooledConn>;

// Rows is a cursor over the result of a query. Call Next before each row, Scan to read the row,
// and Err after Next returned false to tell the end of the rows from a failure. The cursor holds
// its connection until it is closed: by Close, by running out of rows, by a failure, or by its
// destructor; closing gives its statement back to the connection's cache reset, so that it
// holds no read transaction. Use one cursor from one thread at a time.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { Close(); }

  // Next steps to the next row and reports whether there is one.
  bool Next();
  // Err returns the failure that ended the rows, or no error when they ran out.
  const lib::Error& Err() const { return err; }
  // Scan reads the current row's columns in order into out...; the count must match the query's
  // columns. Integer fields fail on values out of their range, text and byte fields on NULL.
  template <class... T>
  lib::Error Scan(T&... out) {
    if (lib::Error e = checkScan(sizeof...(T))) return e;
    int i = 0;
    lib::Error e;
    ((e = e ? e : scanColumn(i++, out)), ...);
    return e;
  }
  // Close ends the cursor and gives its statement and connection back. Safe to call more than
  // once.
  void Close();

 private:
  friend class Executor;
  Rows(conn c, sqlite3_stmt* s, cachedStmt* e) : connection(std::move(c)), stmt(s), entry(e) {}

  lib::Error checkScan(std::size_t fields) const;
  lib::Error scanError(int col, std::string_view problem) const;
  lib::Error scanColumn(int col, std::int64_t& out);
  lib::Error scanColumn(int col, double& out);
  lib::Error scanColumn(int col, bool& out);
  lib::Error scanColumn(int col, std::string& out);
  lib::Error scanColumn(int col, std::vector<std::uint8_t>& out);
  template <std::integral I>
  lib::Error scanColumn(int col, I& out) {
    std::int64_t v = 0;
    if (lib::Error e = scanColumn(col, v)) return e;
    if (!std::in_range<I>(v)) {
      return scanError(col,
                       fmt::format("value {} out of range for a {}-bit {} field", v, sizeof(I) * 8,
                                   std::is_signed_v<I> ? "signed" : "unsigned"));
    }
    out = static_cast<I>(v);
    return {};
  }

  conn connection;
  sqlite3_stmt* stmt = nullptr;
  cachedStmt* entry = nullptr;  // stmt's entry in the connection's cache; null: not cached
  bool onRow = false;
  lib::Error err;
};

// Row is the first row of a query (Executor::QueryRow). Scan reads it once and closes the cursor.
class Row {
 public:
  template <class... T>
  lib::Error Scan(T&... out) {
    if (scanned) return lib::Error::New("sql: Row already scanned");
    scanned = true;
    lib::Error e = rows.Scan(out...);
    rows.Close();
    return e;
  }

 private:
  friend class Executor;
  explicit Row(Rows r) : rows(std::move(r)) {}

  Rows rows;
  bool scanned = false;
};

// Executor runs statements. Arguments are always bound to the statement's parameters, never
// spliced into its text: "?" takes the next argument, "?N" and "$N" the N-th; the number of
// arguments must be exactly the number the statement uses. Exec and the queries take exactly one
// statement, and keep it prepared on its connection for the next run of the same text (see
// stmtCache); ExecScript runs a whole script without arguments.
class Executor {
 public:
  virtual ~Executor() = default;

  // Exec runs one statement to its end and returns the number of rows it inserted, updated or
  // deleted (0 for other statements).
  lib::Result<std::int64_t> Exec(std::string_view sql, std::span<const Arg> args);
  lib::Result<std::int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  // Query prepares one statement (or reuses the connection's prepared one of the same text) and
  // returns a cursor over its rows.
  lib::Result<Rows> Query(std::string_view sql, std::span<const Arg> args);
  lib::Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  // QueryRow runs a query and returns its first row; ErrNoRows when there is none.
  lib::Result<Row> QueryRow(std::string_view sql, std::span<const Arg> args);
  lib::Result<Row> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return QueryRow(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  // ExecScript runs every statement of sql in order and stops at the first failure.
  lib::Error ExecScript(std::string_view sql);

 protected:
  // borrow returns the connection for one statement: a pooled one for the database handle, the
  // transaction's own for a transaction.
  virtual lib::Result<conn> borrow() = 0;
};

// sqliteError makes the error for a failed call on c with result code rc: SQLite's message as the
// text, ErrConstraint or ErrBusy attached as the cause where they apply.
lib::Error sqliteError(sqlite3* c, int rc);

}  // namespace sqliteutil
