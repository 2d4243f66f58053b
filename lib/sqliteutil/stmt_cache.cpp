#include "lib/sqliteutil/stmt_cache.hpp"

#include <sqlite3.h>

#include <cctype>
#include <climits>

#include "lib/sqliteutil/executor.hpp"

namespace sqliteutil {
namespace {

bool onlySpace(const char* p) {
  for (; *p != '\0'; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p)) == 0 && *p != ';') return false;
  }
  return true;
}

// prepare compiles exactly one statement. Text after the first statement is refused, so that an
// argument list never lands on a statement other than the one the caller meant. flags are
// sqlite3_prepare_v3's; statements compiled with it re-compile themselves when the schema
// changes under them.
lib::Result<sqlite3_stmt*> prepare(sqlite3* c, std::string_view sql, unsigned flags) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return lib::Error::New("sql: statement too long");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The copy is NUL-terminated, which makes the tail check below simple.
  std::string text(sql);
  int rc = sqlite3_prepare_v3(c, text.c_str(), static_cast<int>(text.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return sqliteError(c, rc);
  if (stmt == nullptr) return lib::Error::New("sql: no statement in query");
  if (tail != nullptr && !onlySpace(tail)) {
    sqlite3_finalize(stmt);
    return lib::Errorf("sql: more than one statement in \"{}\"", sql);
  }
  return stmt;
}

}  // namespace

lib::Result<stmtLease> stmtCache::Take(std::string_view sql) {
  auto found = index.find(sql);
  if (found != index.end()) {
    auto it = found->second;
    if (!it->inUse) {
      it->inUse = true;
      lru.splice(lru.begin(), lru, it);
      return stmtLease{.stmt = it->stmt, .entry = &*it};
    }
    // The cached statement runs in an open cursor: this run gets one of its own.
    auto stmt = prepare(db, sql, 0);
    if (!stmt.ok()) return stmt.error();
    return stmtLease{.stmt = *stmt};
  }

  // The victim, when the cache is full: the least recently used entry not in use.
  auto victim = lru.end();
  if (index.size() >= cap) {
    for (auto it = lru.rbegin(); it != lru.rend(); ++it) {
      if (!it->inUse) {
        victim = std::prev(it.base());
        break;
      }
    }
  }
  const bool keep = index.size() < cap || victim != lru.end();
  auto stmt = prepare(db, sql, keep ? SQLITE_PREPARE_PERSISTENT : 0);
  if (!stmt.ok()) return stmt.error();
  if (!keep) return stmtLease{.stmt = *stmt};

  if (victim != lru.end()) {
    index.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    lru.erase(victim);
  }
  lru.push_front(cachedStmt{.sql = std::string(sql), .stmt = *stmt, .inUse = true});
  index.emplace(lru.front().sql, lru.begin());
  return stmtLease{.stmt = *stmt, .entry = &lru.front()};
}

void stmtCache::Give(stmtLease l) {
  if (l.stmt == nullptr) return;
  if (l.entry == nullptr) {
    sqlite3_finalize(l.stmt);
    return;
  }
  // reset repeats the error of a failed last step, which the run has reported already.
  sqlite3_reset(l.stmt);
  sqlite3_clear_bindings(l.stmt);
  l.entry->inUse = false;
}

void stmtCache::Clear() {
  index.clear();
  for (cachedStmt& e : lru) sqlite3_finalize(e.stmt);
  lru.clear();
}

pooledConn::~pooledConn() {
  stmts.Clear();
  sqlite3_close_v2(db);
}

}  // namespace sqliteutil
