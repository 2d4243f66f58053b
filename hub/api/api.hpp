// API: the hub's only way into its database. The web handlers call it for the administrator's
// password and sign-in, web sessions, networks and peers, and the nodes' registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/api/db/config.hpp"
#include "hub/api/db/network.hpp"
#include "hub/api/db/peer.hpp"
#include "hub/api/db/presence.hpp"
#include "hub/api/db/session.hpp"
#include "hub/api/errors.hpp"
#include "hub/api/network_signal.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/idgen/idgen.hpp"
#include "lib/sqliteutil/db.hpp"
#include "m/peer.hpp"

namespace api {

// Session times, in seconds since the session's LastSeenAt.
inline constexpr std::int64_t sessionRefreshAfter = 7 * 24 * 3600;  // 604800: LastSeenAt renewed
inline constexpr std::int64_t sessionExpireAfter = 21 * 24 * 3600;  // 1814400: session lapses

// Every request without a session cookie stores a new session, so the table is swept after
// every sessionSweepEvery new sessions: expired sessions are deleted, and of the sessions that
// are not signed in only the maxPubSessions most recently seen stay. A flood of cookie-less
// requests thus cannot grow the database without bound; signed-in sessions are only ever
// removed by sign-out or expiry.
inline constexpr std::uint64_t sessionSweepEvery = 256;
inline constexpr std::int64_t maxPubSessions = 10000;
// A client (as the caller names it: the hub passes its address) keeps at most
// maxPubSessionsPerClient of the sessions it made that are not signed in; each new one beyond
// deletes its oldest. So a flood from one address pushes out only its own sessions, never a
// sign-in form that the administrator has open elsewhere. The record of who made which session
// is held in memory, for at most maxPubSessions sessions: when it would hold more it is
// dropped and begun afresh (the sessions stay, under the sweep above).
inline constexpr std::size_t maxPubSessionsPerClient = 64;

// configID is the ConfigID of the hub's one settings row.
inline constexpr std::int64_t configID = 1;

// initialPasswordFile is the file, beside the database, that receives the first administrator
// password (owner-only, never overwritten).
inline constexpr std::string_view initialPasswordFile = "initial-password";

// API lives for the whole run of the hub and is shared by every request handler. Every
// operation passes db to the record layer, so each statement commits on its own and SQLite
// serialises them. lock is held by Peer_Init and Peer_Update for the whole of their work, so
// that taking a new version and writing the row are one step with respect to each other.
// Operations return the record layer's errors unchanged (ErrNotFound, validation and constraint
// errors). Broken invariants throw lib::Panic: an update or delete that hits more than one row,
// an unreadable configuration row, an identifier or token that cannot be made.
class API {
 public:
  // The clock gives every "now" of the sessions; ids gives network identifiers and versions.
  explicit API(sqliteutil::DB db, const lib::Clock& clock = lib::SystemClock(),
               idgen::Generator& ids = idgen::Default());
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // ensurePassword makes sure the settings row exists. On an empty database it makes a password
  // with idgen::NewToken, writes it and a newline to the file initialPasswordFile beside the
  // database (mode 0600; an existing file is an error and is left as it is), stores its bcrypt
  // hash, and logs one line naming the file. Run by New; later starts find the row and do nothing.
  //
  // A first start may be killed at any point, so the password is first written to
  // initialPasswordFile + ".tmp" and only renamed to its name once its hash is stored: without
  // the row, a .tmp names no stored password and is replaced; with the row, a .tmp left behind
  // holds the stored password and gets the name, unless a file has it already.
  lib::Error ensurePassword();

  // Config_Get returns the settings row; a failure to read it throws lib::Panic.
  db::Config Config_Get();
  lib::Error Config_Update(const db::Config& row);

  // Session_Get returns the session with that id, or a new one (session_CreatePub) when the id
  // is empty, unknown or unreadable, or the session was last seen more than sessionExpireAfter
  // seconds ago (the old row stays). A session last seen more than sessionRefreshAfter seconds
  // ago gets LastSeenAt = now, in the result and in the table; a failure to store that is
  // logged as "Failed to update session: <error>" and otherwise ignored. Fails only when a new
  // session cannot be stored.
  // A new session is counted against client when one is named (maxPubSessionsPerClient).
  lib::Result<db::Session> Session_Get(std::string_view id, std::string_view client = {});
  // session_CreatePub stores and returns a new session that is not signed in, with fresh
  // SessionID and CSRF tokens and CreatedAt = LastSeenAt = now. Every sessionSweepEvery-th call
  // sweeps the table first (a failure of the sweep is logged as "Failed to sweep sessions:
  // <error>" and otherwise ignored). A client's oldest session beyond its share is deleted
  // (a failure is logged as "Failed to delete session: <error>").
  lib::Result<db::Session> session_CreatePub(std::string_view client = {});
  // Session_SignIn checks password against the stored hash (CheckPassword: ErrNotAuthorized on
  // a mismatch; nothing changes then) and returns the signed-in session that replaces session:
  // fresh SessionID and CSRF tokens, CreatedAt = LastSeenAt = now. The old row is deleted, so an
  // id that someone else planted in the browser before sign-in is worth nothing after it.
  lib::Result<db::Session> Session_SignIn(const db::Session& session, std::string_view password);
  lib::Error Session_Delete(std::string_view id);

  // Network_Create gives row a fresh NetworkID and inserts it; the caller's row carries the new
  // identifier and the sanitised name afterwards.
  lib::Error Network_Create(db::Network& row);
  lib::Result<db::Network> Network_Get(std::int64_t networkID);
  // Network_List returns every network by name in ascending order.
  lib::Result<std::vector<db::Network>> Network_List();
  lib::Error Network_Delete(const db::Network& row);

  // Peer_CreateNew inserts row (network, address byte, name, public IP, port and relay filled
  // in) with a fresh Version, a fresh API key and empty node keys; the caller's row carries them.
  lib::Error Peer_CreateNew(db::Peer& row);
  // Peer_Init registers a node's keys for its peer row (as found by Peer_GetByAPIKey). Under
  // lock it reads the row afresh, so that an administrator's edit made since the caller read it
  // survives, sets a fresh Version and the given keys (accepted as sent), and writes the whole
  // row. ErrNotFound when the row is gone or now belongs to another API key. On success row is
  // the stored row.
  lib::Error Peer_Init(db::Peer& row, const m::PeerInitArgs& args);
  // Peer_Update writes the name, public IP, port and relay flag of row with a fresh Version,
  // under lock; the API key and the node's keys stay. row carries the new Version.
  lib::Error Peer_Update(db::Peer& row);
  // Peer_ResetRegistration clears the node's keys of the peer at (row.NetworkID, row.PeerIP)
  // with a fresh Version, under lock: the peer leaves its network's state until a node with its
  // API key registers again. Peer_NewAPIKey gives it a fresh API key and Version instead, so the
  // old key is refused from the next request on. Both read the row afresh, keep every other
  // field, and leave the stored row in row. ErrNotFound when the row is gone.
  lib::Error Peer_ResetRegistration(db::Peer& row);
  lib::Error Peer_NewAPIKey(db::Peer& row);
  lib::Result<db::Peer> Peer_Get(std::int64_t networkID, std::uint8_t peerIP);
  // Peer_List returns the network's peers in ascending address-byte order.
  lib::Result<std::vector<db::Peer>> Peer_List(std::int64_t networkID);
  // Peer_GetByAPIKey returns the peer with that key, ErrNotFound when no peer has it.
  lib::Result<db::Peer> Peer_GetByAPIKey(std::string_view apiKey);
  // Peer_Delete removes the peer and its presence record, in one transaction.
  lib::Error Peer_Delete(std::int64_t networkID, std::uint8_t peerIP);

  // Presence_List returns the saved presence record of every peer that has one.
  lib::Result<std::vector<db::Presence>> Presence_List();
  // Presence_Save writes the records in one transaction and returns, for each, whether it was
  // written: a record whose peer is gone is not.
  lib::Result<std::vector<bool>> Presence_Save(const std::vector<db::Presence>& rows);

  // PeerWrites counts the operations that may have changed a peer row or removed a network
  // (Peer_CreateNew, Peer_Init, Peer_Update, Peer_ResetRegistration, Peer_NewAPIKey,
  // Peer_Delete, Network_Delete), each counted when it
  // has returned. A reader that takes the count before reading peer rows, and later sees the
  // same count, knows that no such operation has finished since: what it read is still current.
  std::uint64_t PeerWrites() const { return peerWrites.load(std::memory_order_acquire); }

  // WatchNetwork calls fn after each of those operations on network networkID (whether it
  // succeeded or not), once it is counted in PeerWrites, on the thread that made it, until the
  // returned watch is cancelled or goes; the watch must not outlive the API. fn must be quick
  // (hand the work to a thread of its own) and must not cancel its own watch.
  [[nodiscard]] NetworkWatch WatchNetwork(std::int64_t networkID, std::function<void()> fn) {
    return changes.Watch(networkID, std::move(fn));
  }
  // NetworkWatchers is the number of watches of network networkID now.
  std::size_t NetworkWatchers(std::int64_t networkID) const { return changes.Watching(networkID); }

 private:
  // peerWrite counts one write of a network in peerWrites when it goes out of scope, after the
  // write, and then wakes that network's watchers.
  struct peerWrite {
    API& a;
    std::int64_t networkID;
    ~peerWrite() {
      a.peerWrites.fetch_add(1, std::memory_order_release);
      a.changes.Notify(networkID);
    }
  };

  // rewritePeer reads the row at (row.NetworkID, row.PeerIP) afresh under lock, gives it a fresh
  // Version, lets change edit it, writes it whole and leaves the stored row in row.
  lib::Error rewritePeer(db::Peer& row, const std::function<void(db::Peer&)>& change);

  // timeSince returns now minus t, in seconds.
  std::int64_t timeSince(std::int64_t t) const;
  std::string initialPasswordPath() const;

  sqliteutil::DB db;
  const lib::Clock& clock;
  idgen::Generator& ids;
  std::mutex lock;
  std::atomic<std::uint64_t> peerWrites{0};
  networkSignal changes;
  std::atomic<std::uint64_t> sessionsCreated{0};
  // pubByClient: the signed-out sessions each client made, oldest first; pubTracked counts
  // them all. Under pubLock.
  std::mutex pubLock;
  std::unordered_map<std::string, std::deque<std::string>> pubByClient;
  std::size_t pubTracked = 0;
};

// New opens the database file at path (the hub passes its root directory joined with
// "db.sqlite3"), applies the built-in migrations, and runs ensurePassword. Any failure is
// returned and no API is made.
lib::Result<std::unique_ptr<API>> New(const std::string& path,
                                      const lib::Clock& clock = lib::SystemClock());

}  // namespace api
