// The hub's web application: the App object (database, router, page templates, cookie mode), its
// route table and request wrappers, the administration pages, the node endpoints, and Main.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hub/api/api.hpp"
#include "hub/api/db/network.hpp"
#include "hub/api/db/peer.hpp"
#include "hub/api/db/session.hpp"
#include "hub/link_reports.hpp"
#include "hub/presence.hpp"
#include "hub/sign_in_limits.hpp"
#include "hub/state_cache.hpp"
#include "lib/acme/manager.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/template/set.hpp"
#include "lib/template/template.hpp"
#include "lib/webutil/http.hpp"
#include "lib/webutil/mux.hpp"
#include "m/peer.hpp"

namespace hub {

// Config holds the command-line settings of the hub (not the database's settings row).
struct Config {
  std::string RootDir{};     // directory of the database file; it is not created
  std::string ListenAddr{};  // ":8080", "127.0.0.1:8080", or "<host>:https"
  bool Insecure = false;     // session cookie without its Secure attribute
  // Where "<host>:https" gets its certificates: the ACME directory, and a PEM file of CAs
  // trusted for that server beside the system's (empty: none).
  std::string ACMEDirectory{acme::defaultDirectoryURL};
  std::string ACMECAFile{};
  // The most connections from one client address (IPv4, or IPv6 /64) that have not yet shown a
  // signed-in session or an API key; 0 for no limit. Behind a reverse proxy every client has
  // the proxy's address.
  int MaxConnsPerAddr = 64;
};

// sessionCookie is the name of the cookie that carries a browser's session id.
inline constexpr std::string_view sessionCookie = "SessionID";
// sessionCookieMaxAge: the browser keeps the cookie for ten years; the server expires sessions.
inline constexpr std::int64_t sessionCookieMaxAge = 315360000;

// The policies sent with every page, and with every answer over HTTPS.
inline constexpr std::string_view pagePolicy = "frame-ancestors 'none'; default-src 'self'";
inline constexpr std::string_view hstsPolicy = "max-age=31536000";

// handlerFunc is an administration page: it gets the request's session (its own copy) and
// answers through w, or returns an error that the session wrapper answers as 500 with its text.
using handlerFunc =
    std::function<lib::Error(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r)>;
// peerHandlerFunc is a node endpoint: it gets the calling node's peer row, as read when the
// request began.
using peerHandlerFunc =
    std::function<lib::Error(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r)>;

// peersArrayResult is the network state's entries and the error that stopped filling them; on an
// error every entry is absent.
struct peersArrayResult {
  std::array<std::shared_ptr<const m::Peer>, m::networkSize> Peers{};
  lib::Error err;
};

// presenceSaveEvery is how often the changed presence records are written to the database.
inline constexpr auto presenceSaveEvery = std::chrono::minutes(3);

class pollWaits;

// maxPollHold is the longest that the hub holds a fetch-state poll whose node holds the current
// state ("If-None-Match" with its tag, "Prefer: wait=N"): then it answers 304 Not Modified.
inline constexpr std::chrono::seconds maxPollHold{55};

// App is the one web application object. NewApp builds it and registers the routes; from then
// on it is only read, by any number of request threads at once, and must stay where it is (the
// routes point at it).
class App {
 public:
  // clock times the throttle of wrong passwords, the presence records and the pages.
  App(std::unique_ptr<api::API> a, tmpl::TemplateSet t, bool insecureCookies,
      const lib::Clock& clock = lib::SystemClock());
  // The destructor ends the held polls, stops the presence saver and saves the changed records
  // one last time.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::unique_ptr<api::API> api;
  webutil::Mux mux;
  tmpl::TemplateSet tmpl;
  bool insecure = false;
  // states holds the encoded state of the networks that nodes poll; it has its own lock and
  // follows the API's count of peer writes, so it never serves a state older than a finished
  // write.
  stateCache states;
  // passwords bounds the bcrypt work of sign-ins and password changes, which would otherwise
  // take every request thread and leave none for the nodes; guesses slows the guessing of the
  // password from one address.
  passwordGate passwords{passwordGateSlots()};
  guessThrottle guesses;
  // clock gives the pages their "now".
  const lib::Clock& clock;
  // presence is what the hub knows of each peer's node from its requests; it has its own lock.
  // NewApp loads it from the database and starts the saver.
  presenceTable presence;
  // reports holds every node's latest link report, in memory only; clock stamps them.
  linkReports reports;

  // SavePresence writes the presence records changed since the last save in one transaction
  // and drops the records of peers that are gone. A failure is logged ("Failed to save
  // presence: <error>") and those records are saved next time. Safe from any thread; one save
  // runs at a time, so an older copy never overwrites a newer one.
  void SavePresence();
  // startPresenceSaver starts the thread that calls SavePresence every presenceSaveEvery.
  void startPresenceSaver();
  // pollHoldLimit bounds how long a poll is held (maxPollHold; tests shorten it). Set before
  // serving.
  std::atomic<std::chrono::milliseconds> pollHoldLimit{maxPollHold};

  // Handler is what the server runs: mux, with the headers that every answer carries
  // (X-Content-Type-Options; Strict-Transport-Security when https; on pages X-Frame-Options and
  // Content-Security-Policy).
  webutil::Handler Handler(bool https) const;

  // registerRoutes puts the whole route table on mux; NewApp calls it once.
  void registerRoutes();

  // Route registration. handlePub wraps fn in WithLogging and the session wrapper (session
  // lookup, cookie, form parsing and the CSRF check of every POST). handleSignedIn and
  // handleNotSignedIn add the guard that sends a browser of the wrong sign-in state to "/".
  // handlePeer wraps fn in WithLogging and the peer wrapper (basic authentication by API key).
  void handlePub(std::string_view pattern, handlerFunc fn);
  void handleSignedIn(std::string_view pattern, handlerFunc fn);
  void handleNotSignedIn(std::string_view pattern, handlerFunc fn);
  void handlePeer(std::string_view pattern, peerHandlerFunc fn);

  // The wrappers themselves, without logging.
  webutil::Handler sessionWrapper(handlerFunc fn);
  webutil::Handler peerWrapper(peerHandlerFunc fn);

  // Response helpers for the handlers.
  // getCookie returns the value of the first cookie of that name, or the empty text.
  static std::string getCookie(const webutil::Request& r, std::string_view name);
  // setCookie sends the session-cookie attributes with this name and value: Path "/", Max-Age
  // of ten years, HttpOnly, Secure (unless insecure), SameSite Strict.
  void setCookie(webutil::ResponseWriter& w, std::string_view name, std::string_view value) const;
  // deleteCookie sends the name with an empty value, Path "/" and the 1970 expiry.
  static void deleteCookie(webutil::ResponseWriter& w, std::string_view name);
  // render executes the page template name with data and sends it as HTML with status 200. An
  // unknown name is logged and returns ErrTemplateNotFound; a failure while executing is logged
  // and what was rendered before it is sent; no error then.
  lib::Error render(std::string_view name, webutil::ResponseWriter& w,
                    const tmpl::Value& data) const;
  // redirect answers 303 See Other to url, whose "%d" placeholders are replaced by args in
  // order, in decimal.
  static void redirect(webutil::ResponseWriter& w, const webutil::Request& r, std::string_view url,
                       std::initializer_list<std::int64_t> args = {});
  // sendJSON answers with a JSON document (as written by m's encoder) and a newline, as
  // "application/json". A failed write is logged; there is no error result.
  static void sendJSON(webutil::ResponseWriter& w, std::string_view doc);
  // sendState answers with a network's state document and its ETag; sendNotModified answers
  // 304 with the ETag alone.
  // The document is shared with the writer, not copied: a change answers many held polls.
  static void sendState(webutil::ResponseWriter& w, const std::shared_ptr<const stateDoc>& doc);
  static void sendNotModified(webutil::ResponseWriter& w, std::string_view etag);

  // The node endpoints.
  lib::Error _peerInit(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _peerFetchState(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r);
  // networkStateDoc returns the network's current state document, from states when it is
  // current, and the count of peer writes it was read at.
  struct stateDocResult {
    std::shared_ptr<const stateDoc> doc;
    std::uint64_t writes = 0;
    lib::Error err;
  };
  stateDocResult networkStateDoc(std::int64_t networkID);
  // holdPoll holds the deferred poll d of peer p, whose node has the state tagged tag (read at
  // writes), until the network's state changes (200 with the new state) or hold passes (304).
  void holdPoll(std::shared_ptr<webutil::Deferred> d, const db::Peer& p, std::string tag,
                std::uint64_t writes, std::chrono::milliseconds hold);
  // _peerReport takes the node's link report: 204, or 400 with the reason (the previous report
  // stays).
  lib::Error _peerReport(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r);
  // peersArray builds the 256 entries of a network's state: every registered peer (non-empty
  // PubKey) at the index of its PeerIP.
  peersArrayResult peersArray(std::int64_t networkID);

  // Form helpers of the administration pages: the network named by the form's "NetworkID", its
  // peers, and the peer named by "NetworkID" and "PeerIP".
  struct networkPeers {
    db::Network network;
    std::vector<db::Peer> peers;
  };
  struct networkPeer {
    db::Network network;
    db::Peer peer;
  };
  lib::Result<db::Network> formGetNetwork(const webutil::Form& form);
  lib::Result<networkPeers> formGetNetworkPeers(const webutil::Form& form);
  lib::Result<networkPeer> formGetPeer(const webutil::Form& form);

  // The administration pages.
  lib::Error _root(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _signin(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _signinSubmit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminSignOut(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminSignOutSubmit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminNetworkList(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminNetworkCreate(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminNetworkCreateSubmit(db::Session& s, webutil::ResponseWriter& w,
                                       webutil::Request& r);
  lib::Error _adminNetworkView(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminNetworkDelete(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminNetworkDeleteSubmit(db::Session& s, webutil::ResponseWriter& w,
                                       webutil::Request& r);
  lib::Error _adminNetworkHosts(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerCreate(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerCreateSubmit(db::Session& s, webutil::ResponseWriter& w,
                                    webutil::Request& r);
  lib::Error _adminPeerView(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerEdit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerEditSubmit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerDelete(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerDeleteSubmit(db::Session& s, webutil::ResponseWriter& w,
                                    webutil::Request& r);
  lib::Error _adminPeerResetRegistration(db::Session& s, webutil::ResponseWriter& w,
                                         webutil::Request& r);
  lib::Error _adminPeerResetRegistrationSubmit(db::Session& s, webutil::ResponseWriter& w,
                                               webutil::Request& r);
  lib::Error _adminPeerNewAPIKey(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPeerNewAPIKeySubmit(db::Session& s, webutil::ResponseWriter& w,
                                       webutil::Request& r);
  lib::Error _adminPasswordEdit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);
  lib::Error _adminPasswordSubmit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r);

  // polls runs the held polls. It goes before the members it uses (its polls hold watches of
  // api and marks in presence); the destructor ends it first.
  std::unique_ptr<pollWaits> polls;

 private:
  std::mutex saving;  // held by SavePresence for the whole save
  std::mutex saverMu;
  std::condition_variable_any saverWake;
  std::jthread saver;  // last, so that it stops before the members it uses go
};

// ETagMatches reports whether an If-None-Match value names etag: "*", or a list of entity tags
// one of which equals it (weak comparison: a "W/" prefix is ignored).
bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag);

// PreferWait is the "wait" preference of a request's Prefer fields (RFC 7240), in seconds: the
// first one given, capped at maxPollHold; zero when there is none or its value is not a number.
std::chrono::seconds PreferWait(const webutil::Header& h);

// NewApp opens the database "db.sqlite3" in conf.RootDir (which must exist), loads the page
// templates (a bad template ends the process with status 2), loads the saved presence records,
// registers the routes and starts the presence saver. A database failure is returned unchanged.
lib::Result<std::unique_ptr<App>> NewApp(const Config& conf,
                                         const lib::Clock& clock = lib::SystemClock());

// Main runs the hub program: command line, NewApp, then serving until the listener fails. It
// ends the process: status 0 after -h, 2 for a bad command line, 1 for a missing option and for
// every failure of start-up or serving (logged as one line).
[[noreturn]] void Main(int argc, char** argv);

}  // namespace hub
