// fakeHub: a hub stand-in on loopback for tests of the node's hub client. It records every
// request as it arrived on the wire and answers each with the raw response its responder
// returns, or with nothing at all (a stalled hub) until it is destroyed. liveHub, on top of it,
// serves the network state as a hub that holds polls until the state changes, or as the hubs
// that do not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/strings.hpp"

namespace peertest {

// hubRequest is one request: its request line's parts, its header lines and its body.
struct hubRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at{};  // when it had arrived whole

  // header returns the value of the first header named name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (lib::EqualFold(k, name)) return v;
    }
    return std::nullopt;
  }
};

// hubReply is a complete HTTP/1.1 response that closes the connection.
inline std::string hubReply(int status, std::string_view body,
                            std::string_view contentType = "text/plain; charset=utf-8") {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, contentType, body.size(), body);
}

// hubAnswer is what the hub sends back: raw bytes, after which it closes the connection, or
// with hold keeps it open and silent until the hub is destroyed. No bytes means no answer.
struct hubAnswer {
  hubAnswer(std::string b, bool h = false) : bytes(std::move(b)), hold(h) {}  // NOLINT: implicit
  std::string bytes;
  bool hold = false;
};

class fakeHub {
 public:
  using responder = std::function<hubAnswer(const hubRequest&)>;

  explicit fakeHub(responder r) : respond(std::move(r)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    server = std::thread([this] { serve(); });
    // A death test forks this process: the fork must not catch the serving thread halfway
    // through its start (holding an allocator lock the child would then wait on forever), so
    // the hub is handed out only once its thread is idle in its poll loop.
    while (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~fakeHub() {
    stop = true;
    server.join();
    ::close(listener);
  }
  fakeHub(const fakeHub&) = delete;
  fakeHub& operator=(const fakeHub&) = delete;

  // URL is the hub's base address, "http://127.0.0.1:<port>".
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::vector<hubRequest> Requests() const {
    std::lock_guard l(mu);
    return requests;
  }

 private:
  bool waitReadable(int fd) const {
    while (!stop) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    serving = true;
    while (waitReadable(listener)) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // handle reads one request (the header block, then Content-Length bytes) and answers it.
  void handle(int c) {
    std::string in;
    std::size_t headEnd = std::string::npos;
    hubRequest req;
    std::size_t want = 0;
    char buf[4096];
    while (headEnd == std::string::npos || in.size() < headEnd + 4 + want) {
      if (!waitReadable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        req = parseHead(in.substr(0, headEnd));
        if (auto cl = req.header("Content-Length")) want = std::stoul(*cl);
      }
    }
    req.body = in.substr(headEnd + 4, want);
    req.at = std::chrono::steady_clock::now();
    {
      std::lock_guard l(mu);
      requests.push_back(req);
    }
    const hubAnswer answer = respond(req);
    const std::string& out = answer.bytes;
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    if (out.empty() || answer.hold) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static hubRequest parseHead(const std::string& head) {
    hubRequest r;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    return r;
  }

  responder respond;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> serving{false};  // the serving thread has entered its loop
  mutable std::mutex mu;
  std::vector<hubRequest> requests;
  std::thread server;
};

// liveHub answers GET /peer/fetch-state/ with the state document the test sets, as a hub of
// the given kind does; other requests go to other (a 404 without it). The holding kind tags every
// state (ETag: a quoted hash of the body), answers a request whose If-None-Match names the
// current tag with 304 at once without "Prefer: wait=N", and otherwise holds it until Set gives
// a new state (then 200) or min(N, maxHold) passes (then 304). The other kinds stand for hubs
// that do not hold: today's hub (no tag), one that tags but answers at once (304 at once, or the
// whole state again), and a failing one (500).
class liveHub {
 public:
  enum class kind { holds, noTag, answersAtOnce, ignoresTag, fails };

  explicit liveHub(std::string state, kind k = kind::holds,
                   std::chrono::milliseconds maxHold = std::chrono::seconds(55))
      : doc(std::move(state)), hubKind(k), hold(maxHold) {}
  ~liveHub() {
    {
      std::lock_guard l(mu);
      closing = true;
    }
    changed.notify_all();
  }
  liveHub(const liveHub&) = delete;
  liveHub& operator=(const liveHub&) = delete;

  std::string URL() const { return hub.URL(); }
  std::vector<hubRequest> Requests() const { return hub.Requests(); }
  // FetchRequests are the requests for the state only.
  std::vector<hubRequest> FetchRequests() const {
    std::vector<hubRequest> out;
    for (hubRequest& r : hub.Requests()) {
      if (r.target.starts_with("/peer/fetch-state/")) out.push_back(std::move(r));
    }
    return out;
  }
  // Set makes state the network's state and answers a held poll with it.
  void Set(std::string state) {
    {
      std::lock_guard l(mu);
      doc = std::move(state);
    }
    changed.notify_all();
  }
  // Wake answers a held poll with the state it already has, as a hub woken without a change.
  void Wake() {
    {
      std::lock_guard l(mu);
      ++wakes;
    }
    changed.notify_all();
  }
  void SetKind(kind k) {
    std::lock_guard l(mu);
    hubKind = k;
  }
  // other answers every request that is not for the state; set it before the first request.
  std::function<hubAnswer(const hubRequest&)> other;

  // Tag is the entity tag of body: 16 hex digits of its 64-bit FNV-1a hash, quoted.
  static std::string Tag(std::string_view body) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : body) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return fmt::format("\"{:016x}\"", h);
  }
  // Wait is the wait a request asks for ("Prefer: wait=N"), if any.
  static std::optional<int> Wait(const hubRequest& r) {
    const std::optional<std::string> prefer = r.header("Prefer");
    if (!prefer) return std::nullopt;
    const std::size_t at = prefer->find("wait=");
    if (at == std::string::npos) return std::nullopt;
    int n = 0;
    std::size_t i = at + 5;
    if (i >= prefer->size() || (*prefer)[i] < '0' || (*prefer)[i] > '9') return std::nullopt;
    for (; i < prefer->size() && (*prefer)[i] >= '0' && (*prefer)[i] <= '9'; ++i) {
      n = n * 10 + ((*prefer)[i] - '0');
    }
    return n;
  }

 private:
  hubAnswer answer(const hubRequest& r) {
    if (!r.target.starts_with("/peer/fetch-state/")) {
      return other ? other(r) : hubAnswer(hubReply(404, "404 page not found\n"));
    }
    std::unique_lock l(mu);
    switch (hubKind) {
      case kind::fails:
        return hubReply(500, "database is locked\n");
      case kind::noTag:
        return hubReply(200, doc, "application/json");
      case kind::ignoresTag:
        return stateReply();
      case kind::answersAtOnce:
      case kind::holds:
        break;
    }
    const std::optional<std::string> held = r.header("If-None-Match");
    if (held != Tag(doc)) return stateReply();
    const std::optional<int> wait = Wait(r);
    if (hubKind == kind::answersAtOnce || !wait) return notModified();
    const std::string before = doc;
    const int wakesBefore = wakes;
    const auto until = std::chrono::steady_clock::now() +
                       std::min<std::chrono::milliseconds>(std::chrono::seconds(*wait), hold);
    changed.wait_until(l, until, [&] { return closing || doc != before || wakes != wakesBefore; });
    if (closing) return hubAnswer("");
    return doc != before || wakes != wakesBefore ? stateReply() : notModified();
  }
  // The replies, with mu held.
  std::string stateReply() const {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: {}\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        Tag(doc), doc.size(), doc);
  }
  std::string notModified() const {
    return fmt::format("HTTP/1.1 304 Not Modified\r\nETag: {}\r\nConnection: close\r\n\r\n",
                       Tag(doc));
  }

  std::mutex mu;
  std::condition_variable changed;
  std::string doc;  // guarded by mu, as are the two below
  kind hubKind;
  int wakes = 0;
  bool closing = false;
  const std::chrono::milliseconds hold;
  // Last: it goes first, once the destructor has woken a held request.
  fakeHub hub{[this](const hubRequest& r) { return answer(r); }};
};

}  // namespace peertest
