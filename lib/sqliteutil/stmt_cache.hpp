// The prepared statements each pooled connection keeps for reuse, so that the hub's few hot SQL
// texts are parsed once per connection instead of once per request; and the pooled connection
// that owns them. Executor (executor.cpp) takes its statements from here, the pool (db.cpp) owns
// the connections.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqliteutil {

// A connection keeps at most stmtCacheSize prepared statements.
inline constexpr std::size_t stmtCacheSize = 64;

// cachedStmt is one entry of a stmtCache: a statement prepared from exactly the text sql.
// inUse is set while an Exec or a Rows cursor runs it; such an entry is neither handed out again
// nor evicted.
struct cachedStmt {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

// stmtLease is a statement taken from a stmtCache for one run: the cache's own (entry points to
// it) or a fresh one that the cache does not keep (entry is null). Give it back with Give.
struct stmtLease {
  sqlite3_stmt* stmt = nullptr;
  cachedStmt* entry = nullptr;
};

// stmtCache holds the prepared statements of one connection, keyed by their exact SQL text, and
// evicts (finalizes) the least recently used one when a new text finds it full. It has no lock:
// like its connection, it is used by one thread at a time (the borrower of the connection).
class stmtCache {
 public:
  explicit stmtCache(sqlite3* c, std::size_t capacity = stmtCacheSize) : db(c), cap(capacity) {}
  ~stmtCache() { Clear(); }
  stmtCache(const stmtCache&) = delete;
  stmtCache& operator=(const stmtCache&) = delete;

  // Take returns a statement for exactly one statement of sql: the cached one when there is one
  // not in use, else a newly prepared one, which is kept when there is room (or an entry not in
  // use to evict). A statement whose text is in use already (a second cursor of the same query
  // in one transaction) is prepared afresh and not kept. Fails with SQLite's error when sql does
  // not compile, "sql: no statement in query" when it holds none and "sql: more than one
  // statement in ..." when text follows the first statement.
  lib::Result<stmtLease> Take(std::string_view sql);
  // Give takes a statement back after its run: a cached one is reset and its bindings cleared,
  // so that it holds no read transaction and no argument copies; a fresh one is finalized.
  void Give(stmtLease l);
  // Clear finalizes every cached statement. None may be in use.
  void Clear();
  std::size_t Size() const { return index.size(); }

 private:
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* const db;
  const std::size_t cap;
  std::list<cachedStmt> lru;  // most recently used first; nodes never move, so pointers stay
  std::unordered_map<std::string_view, std::list<cachedStmt>::iterator, textHash,
                     std::equal_to<>>
      index;  // keys view the entries' sql
};

// pooledConn is one open connection of a DB's pool with its statement cache. The pool owns the
// idle ones; a borrower (a statement, a cursor, a transaction) holds it through a conn.
// Destroying it finalizes the cached statements and closes the connection.
struct pooledConn {
  explicit pooledConn(sqlite3* c) : db(c), stmts(c) {}
  ~pooledConn();
  pooledConn(const pooledConn&) = delete;
  pooledConn& operator=(const pooledConn&) = delete;

  sqlite3* const db;
  stmtCache stmts;
};

}  // namespace sqliteutil
