// The hub's database handle: a small pool of SQLite connections to one file, and transactions
// that own one connection from BEGIN to COMMIT or ROLLBACK.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "lib/sqliteutil/executor.hpp"

namespace sqliteutil {

// Every connection runs in write-ahead-log journal mode with synchronous NORMAL, a busy timeout
// of busyTimeoutMs and foreign-key enforcement off.
inline constexpr int busyTimeoutMs = 5000;
// At most maxIdleConns connections wait in the pool for reuse; more are opened while more are in
// use at once and closed when they come back.
inline constexpr std::size_t maxIdleConns = 8;

struct connPool;
class Tx;

// DB is a handle to one database file, shared by every request handler. Copies share one pool.
// A statement borrows a connection for its duration (a cursor until it is closed), so
// statements from many threads run side by side; SQLite serialises the writers, and a writer
// that finds the database locked waits up to the busy timeout. A transaction (WithTx) borrows
// one connection for its whole life, so no other thread's statement runs inside it. Each
// connection keeps the statements it ran most recently prepared for the next run of the same
// text (stmtCache); they go when the connection is closed.
class DB final : public Executor {
 public:
  // Open opens (creating it if missing) the database file at path and configures a first
  // connection, so that a file that cannot be opened fails here. The path is taken as a file
  // name, never as a URI with options.
  static lib::Result<DB> Open(const std::string& path);

  const std::string& Path() const;

  // Stats counts the pool's connections: open ones (idle or borrowed) and idle ones.
  struct PoolStats {
    std::size_t open = 0;
    std::size_t idle = 0;
  };
  PoolStats Stats() const;

 protected:
  lib::Result<conn> borrow() override;

 private:
  friend lib::Error WithTx(DB& db, const std::function<lib::Error(Tx&)>& fn);
  explicit DB(std::shared_ptr<connPool> p) : pool(std::move(p)) {}

  std::shared_ptr<connPool> pool;
};

// Tx is an open transaction, valid only inside the function given to WithTx. Its statements run
// on the transaction's own connection. Use it from one thread at a time and close its cursors
// before the function returns.
class Tx final : public Executor {
 public:
  explicit Tx(conn c) : connection(std::move(c)) {}

 protected:
  lib::Result<conn> borrow() override { return connection; }

 private:
  conn connection;
};

// WithTx runs fn inside one transaction, started with a plain "BEGIN" on a connection of its
// own. When fn returns no error, the transaction is committed; when fn or the commit fails, it is
// rolled back (the rollback's own result is ignored) and that error is returned. When fn throws,
// the transaction is rolled back and the exception goes on. Statements fn runs on the DB instead
// of the Tx are outside the transaction.
lib::Error WithTx(DB& db, const std::function<lib::Error(Tx&)>& fn);

}  // namespace sqliteutil
