// Inside the server (not for handlers): the listener state that every connection lives in, and
// the steps from a request to a response that HTTP/1.1 (server.cpp) and HTTP/2 (h2_conn.cpp)
// share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/webutil/asio.hpp"  // before the other Boost headers

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "lib/base/error.hpp"
#include "lib/base/strings.hpp"
#include "lib/webutil/buffered_writer.hpp"
#include "lib/webutil/http.hpp"
#include "lib/webutil/server.hpp"
#include "lib/webutil/tls.hpp"

namespace webutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;

struct serverState;

// conn is one accepted connection in the server's table, whatever protocol it speaks. The
// table holds it weakly; its own pending operations keep it alive.
class conn : public std::enable_shared_from_this<conn> {
 public:
  virtual ~conn() = default;
  // Close ends the connection; safe from any thread (server shutdown).
  virtual void Close() = 0;
  // CloseIfIdle ends the connection if it has waited for the client's next request for at
  // least d (the server near its limits); with onlyKey, only if it is an untrusted connection
  // from that address (admission::key). Safe from any thread, under serverState::mu.
  virtual void CloseIfIdle(std::chrono::steady_clock::duration d, const std::string& onlyKey) = 0;
};

// admission is a connection's place in the server's counts, from accept until it ends: the
// handshake and the protocol's connection after it share one. Handlers reach it as the
// request's Connection.
class admission final : public Connection {
 public:
  admission(serverState& s, std::string addrKey, std::string addrText)
      : srv(s), key(std::move(addrKey)), addr(std::move(addrText)) {}
  ~admission();
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;

  void MarkTrusted() override;
  bool Trusted() const { return trusted.load(std::memory_order_relaxed); }

  serverState& srv;
  const std::string key;   // the address as counted: IPv4 address or IPv6 /64, as bytes
  const std::string addr;  // the client's address as the log shows it, without its port

 private:
  std::atomic<bool> trusted{false};
};

// bodyLease is a request body's share of the server's body memory, given back when the lease
// goes (the request handled, refused or abandoned).
class bodyLease {
 public:
  bodyLease() = default;
  bodyLease(serverState* s, std::size_t n) : srv(s), bytes(n) {}
  bodyLease(bodyLease&& o) noexcept : srv(std::exchange(o.srv, nullptr)), bytes(o.bytes) {}
  bodyLease& operator=(bodyLease&& o) noexcept {
    if (this != &o) {
      release();
      srv = std::exchange(o.srv, nullptr);
      bytes = o.bytes;
    }
    return *this;
  }
  ~bodyLease() { release(); }
  void release();

 private:
  serverState* srv = nullptr;
  std::size_t bytes = 0;
};

// serverState is the listener, the io_context and the open connections of one HTTPServer.
struct serverState {
  serverState(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  void doAccept();
  void onAccept(error_code ec, tcp::socket sock);
  // add puts a new connection into the table; false after shutdown (the caller drops it).
  bool add(const std::shared_ptr<conn>& c);
  void remove(conn* c);
  void shutdown();

  // admit counts a new connection from ep, or returns null when it would pass a connection
  // limit (the first refusal of a flood is logged).
  std::shared_ptr<admission> admit(const tcp::endpoint& ep);
  // idleFor is how long a connection may wait for the client's next request now.
  std::chrono::steady_clock::duration idleFor(const admission& a);
  // leaseBody reserves n bytes of body memory; nothing when the server holds too much.
  std::optional<bodyLease> leaseBody(std::size_t n);

  std::mutex mu;  // guards the fields up to ioc
  bool stopped = false;
  lib::Error acceptErr;
  std::map<conn*, std::weak_ptr<conn>> conns;
  int serving = 0;  // Serve calls under way
  std::condition_variable served;
  // The admitted connections: all of them, and those not trusted per address key.
  struct addrCount {
    std::size_t untrusted = 0;
    bool refusing = false;  // the refusal is logged
  };
  std::atomic<std::size_t> admitted{0};  // changed under mu, read anywhere
  std::size_t admittedPeak = 0;          // since the allocator last gave memory back
  bool full = false;                     // the refusal for maxConns is logged
  std::unordered_map<std::string, addrCount> perAddr;
  std::chrono::steady_clock::time_point lastSweep{};
  std::size_t maxConns = 0;  // options.maxConns, or the one that Listen worked out

  // Body memory in use, and its peak since the allocator last gave memory back.
  std::atomic<std::size_t> bodyBytes{0};
  std::atomic<std::size_t> bodyPeak{0};

  // The TLS context of an HTTPS listener (null for plain HTTP). Declared before the io_context,
  // so it outlives every stream made from it.
  std::unique_ptr<tlsContext> tls;
  std::unique_ptr<asio::ssl::context> sslCtx;

  // Declared after the connection table, so that connections the io_context still holds when
  // it is destroyed can take themselves out of it.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand{ioc.get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};  // the pause after a transient accept failure
  std::string addr;
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;

 private:
  friend class admission;
  friend class bodyLease;
  bool nearLimitLocked(const admission* a) const;
};

// heldAnswer is the server's side of a Deferred, shared by the handle and the connection that
// holds the request. deliver, fixed when it is made, hands a completed answer to that connection
// (a post to its strand, which drops it when the connection or the request has gone since). mu
// guards the fields; deliver is only called under it, so that once Gone has returned no answer
// reaches a connection on its way out.
class heldAnswer final : public Deferred {
 public:
  explicit heldAnswer(std::function<void(bufferedWriter&&)> deliverTo)
      : deliver(std::move(deliverTo)) {}
  bool Complete(const std::function<void(ResponseWriter&)>& fn) override;
  void OnGone(std::function<void()> fn) override;
  // Gone tells the holder that the request has gone and makes later completions no-ops. The
  // connection calls it when it closes, when the stream is reset, or when the answer went
  // another way (a panic in the handler).
  void Gone();

 private:
  std::mutex mu;
  bool completed = false;  // a Complete has run (or is running) its answer
  bool gone = false;
  std::function<void()> onGone;
  std::function<void(bufferedWriter&&)> deliver;
};

// parseTarget fills r.path and r.rawQuery from r.target. False when the target is not a path
// ("/..."), or its path does not decode: the request is answered 400.
bool parseTarget(Request& r);

// runHandler runs the handler for one request. A broken invariant (lib::Panic) ends only this
// request: its answer so far is dropped and a 500 with the panic's text goes out instead.
void runHandler(const Handler& h, bufferedWriter& w, Request& r);
// runAnswer runs fn on w as runHandler runs a handler; who names the client in the log.
void runAnswer(const std::function<void(ResponseWriter&)>& fn, bufferedWriter& w,
               std::string_view who);

// responseHead is what a handler's answer goes out with, before the protocol's own framing:
// the handler's fields that may be sent as they stand (token names, line breaks in values made
// spaces; not Content-Length, Transfer-Encoding or Connection), then Date unless the handler
// set one, then Content-Length where the status allows a body (for HEAD the handler's own
// length when it wrote no body). closeRequested: the handler's Connection field asked to close.
struct responseHead {
  std::vector<std::pair<std::string, std::string>> fields;
  bool closeRequested = false;
};
responseHead prepareResponse(const bufferedWriter& w, bool isHead);

// endpointString prints a client's address as the log shows it; IPv4 clients of a dual-stack
// socket appear as IPv4.
std::string endpointString(const tcp::endpoint& ep);

// startH2 serves HTTP/2 on a TLS connection whose handshake chose "h2".
void startH2(serverState& srv, tlsStream stream, std::string remoteAddr,
             std::shared_ptr<admission> adm);

}  // namespace webutil
