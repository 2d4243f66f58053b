#include "lib/sqliteutil/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/os.hpp"
#include "lib/sqliteutil/stmt_cache.hpp"

namespace sqliteutil {

// connPool keeps the idle connections of one database file. Borrowed connections are not in
// idle; they come back through release when their last holder lets go.
struct connPool {
  explicit connPool(std::string p) : path(std::move(p)) {}

  // release takes a connection back. One that is still inside a transaction (a failed
  // rollback) or still runs a statement is closed instead, so the next borrower always gets a
  // clean connection. Statements that merely stay prepared in its cache are clean: they were
  // reset when their run ended.
  void release(pooledConn* p) {
    std::unique_ptr<pooledConn> pc(p);
    sqlite3* c = pc->db;
    if (sqlite3_get_autocommit(c) == 0) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    bool clean = sqlite3_get_autocommit(c) != 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c, nullptr); clean && s != nullptr;
         s = sqlite3_next_stmt(c, s)) {
      if (sqlite3_stmt_busy(s) != 0) clean = false;
    }
    {
      std::lock_guard lock(mu);
      if (clean && idle.size() < maxIdleConns) {
        idle.push_back(std::move(pc));
        return;
      }
      --open;
    }
    // pc closes the connection here, outside the lock.
  }

  const std::string path;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<pooledConn>> idle;  // guarded by mu
  std::size_t open = 0;                           // guarded by mu: idle and borrowed connections
};

namespace {

// execSimple runs a statement without arguments on a connection that is not yet pooled.
lib::Error execSimple(sqlite3* c, const char* sql) {
  int rc = sqlite3_exec(c, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(c, rc);
  return {};
}

// fileName returns path in a form that SQLite takes as a plain file name. Debian's SQLite is
// built with URI names on, so a name beginning with "file:" would be read as a URI with options
// even without SQLITE_OPEN_URI, and ":memory:" names no file at all; "./" before them keeps both
// files in the working directory.
std::string fileName(const std::string& path) {
  if (path.starts_with("file:") || path == ":memory:") return "./" + path;
  return path;
}

// openConn opens and configures one connection.
lib::Result<sqlite3*> openConn(const std::string& path) {
  sqlite3* c = nullptr;
  // No SQLITE_OPEN_URI, and fileName: the path is a file name. NOMUTEX: the pool hands a
  // connection to one thread at a time.
  int rc = sqlite3_open_v2(
      fileName(path).c_str(), &c,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    lib::Error e = lib::Error::Wrap(fmt::format("open {}", path), sqliteError(c, rc));
    sqlite3_close_v2(c);
    return e;
  }
  auto fail = [&](lib::Error e) -> lib::Result<sqlite3*> {
    sqlite3_close_v2(c);
    return lib::Error::Wrap(fmt::format("open {}", path), std::move(e));
  };
  sqlite3_busy_timeout(c, busyTimeoutMs);

  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(c, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(c, rc));
  rc = sqlite3_step(stmt);
  std::string mode;
  if (rc == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  lib::Error stepErr = rc == SQLITE_ROW ? lib::Error() : sqliteError(c, rc);
  sqlite3_finalize(stmt);
  if (stepErr) return fail(stepErr);
  if (mode != "wal") return fail(lib::Errorf("journal mode is {}, not wal", mode));

  if (lib::Error e = execSimple(c, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;")) {
    return fail(e);
  }
  return c;
}

lib::Result<conn> acquire(const std::shared_ptr<connPool>& pool) {
  std::unique_ptr<pooledConn> pc;
  {
    std::lock_guard lock(pool->mu);
    if (!pool->idle.empty()) {
      pc = std::move(pool->idle.back());
      pool->idle.pop_back();
    }
  }
  if (pc == nullptr) {
    auto opened = openConn(pool->path);
    if (!opened.ok()) return opened.error();
    pc = std::make_unique<pooledConn>(*opened);
    std::lock_guard lock(pool->mu);
    ++pool->open;
  }
  // The deleter holds the pool, so a cursor that outlives every DB copy still returns safely.
  return conn(pc.release(), [pool](pooledConn* p) { pool->release(p); });
}

// ownerOnly creates file if missing, readable and writable by its owner only whatever the umask,
// and takes group and other bits from a file that has them (a database made by an earlier
// release). missingOK leaves a missing file missing.
lib::Error ownerOnly(const std::string& file, bool missingOK) {
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | (missingOK ? 0 : O_CREAT);
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) {
    if (missingOK && errno == ENOENT) return {};
    return lib::PathError("open", file, errno);
  }
  struct stat st {};
  lib::Error err;
  if (::fstat(fd, &st) != 0) {
    err = lib::PathError("stat", file, errno);
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    err = lib::PathError("chmod", file, errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

lib::Result<DB> DB::Open(const std::string& path) {
  // The database and the WAL and shared-memory files beside it are its owner's alone: they may
  // hold secrets (the hub's keep API keys, session ids and the password hash). SQLite gives the
  // -wal and -shm files that it creates the mode of the database file.
  const std::string file = fileName(path);
  // A database file that cannot be opened here is left to SQLite, whose error says why.
  if (!ownerOnly(file, false)) {
    for (const char* suffix : {"-wal", "-shm"}) {
      if (lib::Error e = ownerOnly(file + suffix, true)) {
        return lib::Error::Wrap(fmt::format("open {}", path), std::move(e));
      }
    }
  }
  auto pool = std::make_shared<connPool>(path);
  auto first = acquire(pool);
  if (!first.ok()) return first.error();
  return DB(std::move(pool));
}

const std::string& DB::Path() const { return pool->path; }

DB::PoolStats DB::Stats() const {
  std::lock_guard lock(pool->mu);
  return PoolStats{.open = pool->open, .idle = pool->idle.size()};
}

lib::Result<conn> DB::borrow() { return acquire(pool); }

lib::Error WithTx(DB& db, const std::function<lib::Error(Tx&)>& fn) {
  auto c = db.borrow();
  if (!c.ok()) return c.error();
  sqlite3* raw = (*c)->db;
  if (lib::Error e = execSimple(raw, "BEGIN")) return e;

  // Rolls back when fn throws; the connection is then released clean (connPool::release).
  struct rollbackOnUnwind {
    sqlite3* c;
    bool done = false;
    ~rollbackOnUnwind() {
      if (!done) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } guard{raw};

  lib::Error err;
  {
    Tx tx(*c);
    err = fn(tx);
  }
  if (!err) err = execSimple(raw, "COMMIT");
  if (err) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  guard.done = true;
  return err;
}

}  // namespace sqliteutil
