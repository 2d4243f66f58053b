#include "hub/api/api.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "embedded/apiMigrations.hpp"
#include "hub/api/password.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/base/panic.hpp"
#include "lib/sqliteutil/migrate.hpp"

namespace api {
namespace {

// writeSecretFile creates path for the owner alone and writes text to it, flushed to disk. An
// existing file (or a symbolic link in its place) is an error and stays untouched; a file left
// half-written by a failure is removed.
lib::Error writeSecretFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lib::PathError("create", path, errno);
  auto fail = [&](std::string_view op, int errnum) {
    ::close(fd);
    ::unlink(path.c_str());
    return lib::PathError(op, path, errnum);
  };
  if (int e = lib::WriteAll(fd, text); e != 0) return fail("write", e);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return lib::PathError("close", path, e);
  }
  return {};
}

std::vector<std::uint8_t> bytesOf(const m::Bytes& b) {
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

}  // namespace

API::API(sqliteutil::DB d, const lib::Clock& c, idgen::Generator& g)
    : db(std::move(d)), clock(c), ids(g) {}

std::int64_t API::timeSince(std::int64_t t) const { return clock.UnixSeconds() - t; }

std::string API::initialPasswordPath() const {
  std::filesystem::path dir = std::filesystem::path(db.Path()).parent_path();
  return (dir / initialPasswordFile).string();
}

namespace {

// publishPasswordFile gives the written password file tmp its final name path and logs where
// it is. A file already at path is kept (tmp is then removed); a missing tmp means there is
// nothing to publish. Renaming, not linking, so that file systems without hard links work too.
lib::Error publishPasswordFile(const std::string& tmp, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return lib::PathError("remove", tmp, errno);
    return {};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return lib::PathError("rename", path, errno);
  }
  lib::Logf("Initial administrator password written to {}", path);
  return {};
}

}  // namespace

lib::Error API::ensurePassword() {
  const std::string file = initialPasswordPath();
  const std::string tmp = file + ".tmp";
  auto cfg = db::Config_Get(db, configID);
  // A first start killed after storing the row may have left the password in tmp alone.
  if (cfg.ok()) return publishPasswordFile(tmp, file);
  if (!cfg.error().Is(db::ErrNotFound)) return cfg.error();

  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return lib::PathError("create", file, EEXIST);
  // Without the row, a tmp is what a first start killed before storing it left behind.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return lib::PathError("remove", tmp, errno);

  std::string password = idgen::NewToken();
  auto hash = HashPassword(password);
  std::string line = password + "\n";
  sodium_memzero(password.data(), password.size());
  if (!hash.ok()) return hash.error();

  // The password goes to a file only its owner can read, never to the log.
  lib::Error err = writeSecretFile(tmp, line);
  sodium_memzero(line.data(), line.size());
  if (err) return err;
  if (lib::Error e = db::Config_Insert(db, db::Config{.ConfigID = configID, .Password = *hash})) {
    ::unlink(tmp.c_str());  // it would name a password that was never stored
    return e;
  }
  return publishPasswordFile(tmp, file);
}

db::Config API::Config_Get() {
  auto cfg = db::Config_Get(db, configID);
  if (!cfg.ok()) throw lib::Panic(lib::Error::Wrap("reading the hub configuration", cfg.error()));
  return std::move(*cfg);
}

lib::Error API::Config_Update(const db::Config& row) { return db::Config_Update(db, row); }

lib::Result<db::Session> API::Session_Get(std::string_view id, std::string_view client) {
  if (id.empty()) return session_CreatePub(client);
  auto s = db::Session_Get(db, id);
  if (!s.ok()) return session_CreatePub(client);
  const std::int64_t age = timeSince(s->LastSeenAt);
  if (age > sessionExpireAfter) return session_CreatePub(client);
  if (age > sessionRefreshAfter) {
    s->LastSeenAt = clock.UnixSeconds();
    if (lib::Error e = db::Session_UpdateLastSeenAt(db, id, s->LastSeenAt)) {
      lib::Logf("Failed to update session: {}", e);
    }
  }
  return s;
}

lib::Result<db::Session> API::session_CreatePub(std::string_view client) {
  const std::int64_t now = clock.UnixSeconds();
  if (sessionsCreated.fetch_add(1, std::memory_order_relaxed) % sessionSweepEvery ==
      sessionSweepEvery - 1) {
    lib::Error e = db::Session_DeleteLastSeenBefore(db, now - sessionExpireAfter);
    if (!e) e = db::Session_DeletePubBeyond(db, maxPubSessions - 1);
    if (e) lib::Logf("Failed to sweep sessions: {}", e);
  }
  db::Session s{.SessionID = idgen::NewToken(),
                .CSRF = idgen::NewToken(),
                .SignedIn = false,
                .CreatedAt = now,
                .LastSeenAt = now};
  if (lib::Error e = db::Session_Insert(db, s)) return e;
  if (client.empty()) return s;
  std::string oldest;
  {
    std::lock_guard guard(pubLock);
    if (pubTracked >= static_cast<std::size_t>(maxPubSessions)) {
      pubByClient.clear();
      pubTracked = 0;
    }
    std::deque<std::string>& made = pubByClient[std::string(client)];
    made.push_back(s.SessionID);
    ++pubTracked;
    if (made.size() > maxPubSessionsPerClient) {
      oldest = std::move(made.front());
      made.pop_front();
      --pubTracked;
    }
  }
  // Session_DeletePub leaves a session that has been signed in since.
  if (!oldest.empty()) {
    if (lib::Error e = db::Session_DeletePub(db, oldest)) {
      lib::Logf("Failed to delete session: {}", e);
    }
  }
  return s;
}

lib::Result<db::Session> API::Session_SignIn(const db::Session& session,
                                             std::string_view password) {
  db::Config cfg = Config_Get();
  if (lib::Error e = CheckPassword(cfg.Password, password)) return e;
  const std::int64_t now = clock.UnixSeconds();
  db::Session s{.SessionID = idgen::NewToken(),
                .CSRF = idgen::NewToken(),
                .SignedIn = true,
                .CreatedAt = now,
                .LastSeenAt = now};
  if (lib::Error e = db::Session_Insert(db, s)) return e;
  // The old row has no use left; one that cannot be deleted lapses with time.
  if (lib::Error e = db::Session_Delete(db, session.SessionID); e && !e.Is(db::ErrNotFound)) {
    lib::Logf("Failed to delete session: {}", e);
  }
  return s;
}

lib::Error API::Session_Delete(std::string_view id) { return db::Session_Delete(db, id); }

lib::Error API::Network_Create(db::Network& row) {
  row.NetworkID = ids.NextID(0);
  return db::Network_Insert(db, row);
}

lib::Result<db::Network> API::Network_Get(std::int64_t networkID) {
  return db::Network_Get(db, networkID);
}

lib::Result<std::vector<db::Network>> API::Network_List() {
  return db::Network_List(db, "SELECT NetworkID,Name,Network FROM networks ORDER BY Name ASC");
}

lib::Error API::Network_Delete(const db::Network& row) {
  peerWrite counted{*this, row.NetworkID};
  return sqliteutil::WithTx(db, [&](sqliteutil::Tx& tx) -> lib::Error {
    if (lib::Error e = db::Network_Delete(tx, row.NetworkID)) return e;
    return db::Presence_DeleteNetwork(tx, row.NetworkID);
  });
}

lib::Error API::Peer_CreateNew(db::Peer& row) {
  peerWrite counted{*this, row.NetworkID};
  row.Version = ids.NextID(0);
  row.PubKey.clear();
  row.PubSignKey.clear();
  row.APIKey = idgen::NewToken();
  return db::Peer_Insert(db, row);
}

lib::Error API::Peer_Init(db::Peer& row, const m::PeerInitArgs& args) {
  peerWrite counted{*this, row.NetworkID};
  std::lock_guard guard(lock);
  auto fresh = db::Peer_Get(db, row.NetworkID, row.PeerIP);
  if (!fresh.ok()) return fresh.error();
  // The slot may have been emptied and filled with another peer since the node was looked up
  // by its key; that peer must not receive this node's keys.
  if (fresh->APIKey != row.APIKey) return db::ErrNotFound;
  fresh->Version = ids.NextID(0);
  fresh->PubKey = bytesOf(args.EncPubKey);
  fresh->PubSignKey = bytesOf(args.PubSignKey);
  if (lib::Error e = db::Peer_UpdateFull(db, *fresh)) return e;
  row = std::move(*fresh);
  return {};
}

lib::Error API::Peer_Update(db::Peer& row) {
  peerWrite counted{*this, row.NetworkID};
  std::lock_guard guard(lock);
  row.Version = ids.NextID(0);
  return db::Peer_Update(db, row);
}

lib::Error API::Peer_ResetRegistration(db::Peer& row) {
  return rewritePeer(row, [](db::Peer& p) {
    p.PubKey.clear();
    p.PubSignKey.clear();
  });
}

lib::Error API::Peer_NewAPIKey(db::Peer& row) {
  return rewritePeer(row, [](db::Peer& p) { p.APIKey = idgen::NewToken(); });
}

lib::Error API::rewritePeer(db::Peer& row, const std::function<void(db::Peer&)>& change) {
  peerWrite counted{*this, row.NetworkID};
  std::lock_guard guard(lock);
  auto fresh = db::Peer_Get(db, row.NetworkID, row.PeerIP);
  if (!fresh.ok()) return fresh.error();
  fresh->Version = ids.NextID(0);
  change(*fresh);
  if (lib::Error e = db::Peer_UpdateFull(db, *fresh)) return e;
  row = std::move(*fresh);
  return {};
}

lib::Result<db::Peer> API::Peer_Get(std::int64_t networkID, std::uint8_t peerIP) {
  return db::Peer_Get(db, networkID, peerIP);
}

lib::Result<std::vector<db::Peer>> API::Peer_List(std::int64_t networkID) {
  return db::Peer_ListAll(db, networkID);
}

lib::Result<db::Peer> API::Peer_GetByAPIKey(std::string_view apiKey) {
  return db::Peer_GetByAPIKey(db, apiKey);
}

lib::Error API::Peer_Delete(std::int64_t networkID, std::uint8_t peerIP) {
  peerWrite counted{*this, networkID};
  return sqliteutil::WithTx(db, [&](sqliteutil::Tx& tx) -> lib::Error {
    if (lib::Error e = db::Peer_Delete(tx, networkID, peerIP)) return e;
    return db::Presence_Delete(tx, networkID, peerIP);
  });
}

lib::Result<std::vector<db::Presence>> API::Presence_List() { return db::Presence_ListAll(db); }

lib::Result<std::vector<bool>> API::Presence_Save(const std::vector<db::Presence>& rows) {
  std::vector<bool> saved;
  lib::Error err = sqliteutil::WithTx(db, [&](sqliteutil::Tx& tx) -> lib::Error {
    saved.clear();
    for (const db::Presence& row : rows) {
      lib::Result<bool> ok = db::Presence_Save(tx, row);
      if (!ok.ok()) return ok.error();
      saved.push_back(*ok);
    }
    return {};
  });
  if (err) return err;
  return saved;
}

lib::Result<std::unique_ptr<API>> New(const std::string& path, const lib::Clock& clock) {
  auto db = sqliteutil::DB::Open(path);
  if (!db.ok()) return db.error();
  if (lib::Error e = sqliteutil::Migrate(*db, embedded::apiMigrations())) return e;
  auto a = std::make_unique<API>(std::move(*db), clock);
  if (lib::Error e = a->ensurePassword()) return e;
  return a;
}

}  // namespace api
