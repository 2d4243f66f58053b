/*
 * Runs SQL on a borrowed SQLite connection and turns bound arguments, result columns and failures
 * into the types callers see. Exec, Query and QueryRow borrow a connection, take a prepared
 * statement from that connection's cache and bind the arguments; ExecScript hands its text
 * straight to SQLite. Exec steps the statement to its end at once, while Query passes connection
 * and statement to a Rows cursor that steps on demand. A statement must go back to the cache it
 * came from before its connection is let go, and the cleanup order below keeps to that.
 */
#include "lib/sqliteutil/executor.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "lib/sqliteutil/stmt_cache.hpp"

namespace sqliteutil {
namespace {

// SQLite copies the bytes of a bound value when told that they are transient; a cursor's
// arguments may be gone before its first step.
const sqlite3_destructor_type transient =
    reinterpret_cast<sqlite3_destructor_type>(static_cast<std::intptr_t>(-1));

// argNumber maps parameter i of stmt to the 1-based argument it takes: nameless "?" parameters
// are numbered by position, "?N", "$N", ":N" and "@N" take argument N. Named parameters with
// other names are not used here and refused.
lib::Result<std::size_t> argNumber(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_bind_parameter_name(stmt, i);
  if (name == nullptr) return static_cast<std::size_t>(i);
  std::string_view digits(name + 1);
  std::size_t n = 0;
  // At most five digits, so an accepted number is 99999 or less and cannot overflow. For refused
  // names n may wrap, which is harmless because ok already decides the result.
  bool ok = !digits.empty() && digits.size() < 6;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') ok = false;
    n = n * 10 + static_cast<std::size_t>(ch - '0');
  }
  if (!ok || n == 0) return lib::Errorf("sql: parameter {} is not supported", name);
  return n;
}

// Binds one argument at SQLite's parameter index i, choosing the bind call at compile time from
// the type the Arg holds. The final else branch is the byte string.
lib::Error bindOne(sqlite3* c, sqlite3_stmt* stmt, int i, const Arg& a) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Arg::null>) {
          return sqlite3_bind_null(stmt, i);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt, i, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, i, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt, i, v.data(), v.size(), transient, SQLITE_UTF8);
        } else {
          // A NULL pointer would bind NULL; an empty byte string must stay a zero-length BLOB.
          if (v.empty()) return sqlite3_bind_zeroblob(stmt, i, 0);
          return sqlite3_bind_blob64(stmt, i, v.data(), v.size(), transient);
        }
      },
      a.get());
  if (rc != SQLITE_OK) return sqliteError(c, rc);
  return {};
}

// Resolves and checks every parameter before binding any. The highest argument number used must
// equal the number of arguments, so "SELECT $1, $1" takes one and "SELECT ?2" takes two.
lib::Error bindAll(sqlite3* c, sqlite3_stmt* stmt, std::span<const Arg> args) {
  const int n = sqlite3_bind_parameter_count(stmt);
  std::vector<std::size_t> numbers(static_cast<std::size_t>(n));
  std::size_t want = 0;
  for (int i = 1; i <= n; ++i) {
    auto num = argNumber(stmt, i);
    if (!num.ok()) return num.error();
    numbers[static_cast<std::size_t>(i - 1)] = *num;
    want = std::max(want, *num);
  }
  if (want != args.size())
    return lib::Errorf("sql: expected {} arguments, got {}", want, args.size());
  for (int i = 1; i <= n; ++i) {
    // SQLite's index and the argument number can differ. In "SELECT $2 || $1" index 1 is named
    // "$2", so numbers is {2, 1} and index 1 gets args[1].
    if (lib::Error e = bindOne(c, stmt, i, args[numbers[static_cast<std::size_t>(i - 1)] - 1])) {
      return e;
    }
  }
  return {};
}

// leaseGuard gives a statement back to its cache on every path out of Exec.
struct leaseGuard {
  stmtCache& cache;
  stmtLease lease;
  ~leaseGuard() { cache.Give(lease); }
};

const char* typeName(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// Call this before anything else runs on c: sqlite3_errmsg describes the connection's most recent
// call. A null c, possible when opening failed, falls back to the generic text for rc.
lib::Error sqliteError(sqlite3* c, int rc) {
  std::string text = c != nullptr ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
  // Connections report extended codes, whose low byte is the primary one: SQLITE_CONSTRAINT_UNIQUE
  // is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return lib::Error::WithCause(std::move(text), ErrConstraint);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return lib::Error::WithCause(std::move(text), ErrBusy);
    default:
      return lib::Error::New(std::move(text));
  }
}

// ---- Rows

Rows::Rows(Rows&& o) noexcept
    : connection(std::move(o.connection)),
      stmt(std::exchange(o.stmt, nullptr)),
      entry(std::exchange(o.entry, nullptr)),
      onRow(std::exchange(o.onRow, false)),
      err(std::move(o.err)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The old statement has to return to the old connection's cache, so this comes before
    // connection is overwritten.
    Close();
    connection = std::move(o.connection);
    stmt = std::exchange(o.stmt, nullptr);
    entry = std::exchange(o.entry, nullptr);
    onRow = std::exchange(o.onRow, false);
    err = std::move(o.err);
  }
  return *this;
}

// Returns false both at the end of the rows and on a failure; only Err tells them apart. Either
// way the cursor is closed, so further calls return false without stepping again.
bool Rows::Next() {
  onRow = false;
  if (stmt == nullptr) return false;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    onRow = true;
    return true;
  }
  // Read the error before Close, which resets connection.
  if (rc != SQLITE_DONE) err = sqliteError(connection->db, rc);
  Close();
  return false;
}

// Can be called repeatedly: the exchange leaves stmt null, so the statement is given back once.
// The connection is dropped last because its cache receives the statement; inside a transaction
// the Tx still holds it.
void Rows::Close() {
  onRow = false;
  if (stmt != nullptr) {
    connection->stmts.Give(
        stmtLease{.stmt = std::exchange(stmt, nullptr), .entry = std::exchange(entry, nullptr)});
  }
  connection.reset();
}

lib::Error Rows::checkScan(std::size_t fields) const {
  // onRow is true only while stmt stands on a row, so this test also keeps a closed cursor's null
  // stmt from reaching SQLite.
  if (!onRow) return lib::Error::New("sql: Scan called without a current row");
  int cols = sqlite3_column_count(stmt);
  if (static_cast<std::size_t>(cols) != fields) {
    return lib::Errorf("sql: expected {} destination arguments in Scan, not {}", cols, fields);
  }
  return {};
}

lib::Error Rows::scanError(int col, std::string_view problem) const {
  const char* name = sqlite3_column_name(stmt, col);
  return lib::Errorf("sql: Scan error on column index {}, name \"{}\": {}", col,
                     name != nullptr ? name : "", problem);
}

lib::Error Rows::scanColumn(int col, std::int64_t& out) {
  int t = sqlite3_column_type(stmt, col);
  // SQLite would convert silently, reading the text 'x' as 0, so the stored type is checked first.
  if (t != SQLITE_INTEGER) return scanError(col, fmt::format("{} is not an integer", typeName(t)));
  out = sqlite3_column_int64(stmt, col);
  return {};
}

lib::Error Rows::scanColumn(int col, double& out) {
  int t = sqlite3_column_type(stmt, col);
  // Integers are accepted too, since a whole number may be stored as INTEGER.
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) {
    return scanError(col, fmt::format("{} is not a number", typeName(t)));
  }
  out = sqlite3_column_double(stmt, col);
  return {};
}

lib::Error Rows::scanColumn(int col, bool& out) {
  std::int64_t v = 0;
  if (lib::Error e = scanColumn(col, v)) return e;
  if (v != 0 && v != 1) return scanError(col, fmt::format("value {} is not a boolean", v));
  out = v == 1;
  return {};
}

lib::Error Rows::scanColumn(int col, std::string& out) {
  // The type is read before sqlite3_column_text, which may convert the value in place. Numbers are
  // accepted here and arrive as their text form.
  int t = sqlite3_column_type(stmt, col);
  if (t == SQLITE_NULL) return scanError(col, "NULL is not a text");
  const auto* p = sqlite3_column_text(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  // The length comes from SQLite, so text with embedded zero bytes is copied whole.
  out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  return {};
}

lib::Error Rows::scanColumn(int col, std::vector<std::uint8_t>& out) {
  int t = sqlite3_column_type(stmt, col);
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) {
    return scanError(col, fmt::format("{} is not a byte string", typeName(t)));
  }
  // column_blob before column_bytes, as SQLite asks; a zero-length BLOB gives a NULL pointer.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
  int n = sqlite3_column_bytes(stmt, col);
  if (n == 0) {
    out.clear();
  } else {
    out.assign(p, p + n);
  }
  return {};
}

// ---- Executor

lib::Result<std::int64_t> Executor::Exec(std::string_view sql, std::span<const Arg> args) {
  auto c = borrow();
  if (!c.ok()) return c.error();
  sqlite3* db = (*c)->db;
  auto lease = (*c)->stmts.Take(sql);
  if (!lease.ok()) return lease.error();
  // Declared after c and therefore destroyed before it: the statement is back in the cache before
  // the connection can return to the pool. Return values, error texts included, are built before
  // either happens.
  leaseGuard guard{(*c)->stmts, *lease};
  sqlite3_stmt* stmt = lease->stmt;
  if (lib::Error e = bindAll(db, stmt, args)) return e;
  const sqlite3_int64 before = sqlite3_total_changes64(db);
  int rc;
  // Rows are discarded, but stepping goes on until the statement has finished.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqliteError(db, rc);
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, also across other
  // statements; only a statement that changed something reports it.
  if (sqlite3_total_changes64(db) == before) return std::int64_t{0};
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

lib::Result<Rows> Executor::Query(std::string_view sql, std::span<const Arg> args) {
  auto c = borrow();
  if (!c.ok()) return c.error();
  auto lease = (*c)->stmts.Take(sql);
  if (!lease.ok()) return lease.error();
  // The statement must outlive this call, so the cursor takes it over instead of a leaseGuard.
  // Nothing is stepped yet: failures while running appear through Next and Err.
  Rows rows(std::move(*c), lease->stmt, lease->entry);
  if (lib::Error e = bindAll(rows.connection->db, rows.stmt, args)) return e;
  return rows;
}

lib::Result<Row> Executor::QueryRow(std::string_view sql, std::span<const Arg> args) {
  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    // A failed step must not be reported as ErrNoRows, so the cursor's error is looked at first.
    if (rows->Err()) return rows->Err();
    return ErrNoRows;
  }
  return Row(std::move(*rows));
}

// Runs several statements without arguments or the statement cache. It opens no transaction
// itself: when a statement fails, the rest are skipped and earlier ones keep their effect unless a
// surrounding transaction is rolled back.
lib::Error Executor::ExecScript(std::string_view sql) {
  auto c = borrow();
  if (!c.ok()) return c.error();
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec((*c)->db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  lib::Error e = sqliteError((*c)->db, rc);
  if (msg != nullptr) {
    // sqlite3_exec's own message is the one of the statement that failed.
    std::string m = msg;
    sqlite3_free(msg);
    // Swaps the text but keeps the cause, so ErrConstraint and ErrBusy stay recognisable.
    e = e.Cause() ? lib::Error::WithCause(std::move(m), e.Cause()) : lib::Error::New(std::move(m));
  }
  return e;
}

}  // namespace sqliteutil
