// The HTTP/1.1 server on Asio and Beast. Every connection lives on its own strand of one
// io_context served by several threads; a connection reads a request, runs the handler inline on
// its thread (handlers may block on the database or on bcrypt: that stalls only this
// connection), writes the whole buffered answer and reads the next request. All Beast code of
// the server stays in this file.
#include "lib/webutil/server.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
// ThreadSanitizer does not model the fences that Asio places around handler calls (g++ refuses
// them under -fsanitize=thread); the scheduler's locks already order handlers, so the
// sanitized build goes without the fences.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/base/addr_port.hpp"
#include "lib/base/log.hpp"
#include "lib/base/panic.hpp"
#include "lib/webutil/buffered_writer.hpp"

namespace webutil {

namespace {

// usableCPUs is the number of CPUs this process may run on (its affinity mask), at least 1.
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class session;

// lingerTime is how long a connection that the server closes keeps reading (and dropping) what
// the client still sends, so that the answer is not lost to a reset.
constexpr auto lingerTime = std::chrono::seconds(1);

// readAhead is how much the connection reads at a time beyond what the parser holds.
constexpr std::size_t readAhead = 64 * 1024;

// inputLimit bounds the bytes a connection holds unparsed: a header block, or a chunk line or
// trailer of the body (the parser keeps those whole until they end), plus one read ahead.
std::size_t inputLimit(const ServerOptions& o) {
  return std::min<std::size_t>(o.maxHeaderBytes, SIZE_MAX - readAhead) + readAhead;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// hasToken reports whether the comma-separated list v holds tok ("close" in "keep-alive, Close").
bool hasToken(std::string_view v, std::string_view tok) {
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalFold(part, tok)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// isTransient reports accept failures that pass (too many open files, a connection reset
// before it was accepted): the server waits a moment and accepts again.
bool isTransient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec.value() == ENFILE;
}

std::string endpointString(const tcp::endpoint& ep) {
  // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d; they are shown as IPv4.
  return lib::AddrPort::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size())).Unmap().String();
}

// serverState is the listener, the io_context and the open connections of one HTTPServer.
struct serverState {
  serverState(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  void doAccept();
  void onAccept(error_code ec, tcp::socket sock);
  void add(const std::shared_ptr<session>& s);
  void remove(session* s);
  void shutdown();

  std::mutex mu;  // guards the fields up to ioc
  bool stopped = false;
  lib::Error acceptErr;
  std::map<session*, std::weak_ptr<session>> sessions;
  int serving = 0;  // Serve calls under way
  std::condition_variable served;

  // Declared after the session table, so that connections the io_context still holds when it
  // is destroyed can take themselves out of it.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand{ioc.get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};  // the pause after a transient accept failure
  std::string addr;
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;
};

// session is one connection: read a request, answer it, read the next. All its steps run on
// its own strand, so only one of them touches the stream at a time.
class session : public std::enable_shared_from_this<session> {
 public:
  session(serverState& state, tcp::socket sock)
      : srv(state), stream(std::move(sock)), buffer(inputLimit(state.options)) {
    error_code ec;
    tcp::endpoint ep = stream.socket().remote_endpoint(ec);
    if (!ec) remoteAddr = endpointString(ep);
  }
  ~session() { srv.remove(this); }

  void start() {
    asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }

  // Close ends the connection from another thread (server shutdown).
  void Close() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.close();
    });
  }

 private:
  void doRead() {
    parser.emplace();
    parser->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(srv.options.maxHeaderBytes, UINT32_MAX)));
    parser->body_limit(srv.options.maxBodyBytes);
    stream.expires_after(srv.options.idleTimeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    const auto& req = parser->get();
    // A request body is delimited by its length or by chunked as the last transfer coding; with
    // any other coding its end cannot be found, and what follows would pass for a new request.
    if (req.count(http::field::transfer_encoding) > 0 && !parser->chunked()) {
      return sendError(400);
    }
    if (parser->is_done()) return handle();
    // A client that waits for leave to send its body gets it now; the body is read whole
    // before the handler runs.
    if (req.version() == 11 && hasToken(sv(req[http::field::expect]), "100-continue")) {
      head = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(srv.options.idleTimeout);
      asio::async_write(stream, asio::buffer(head),
                        [self = shared_from_this()](error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream.expires_after(srv.options.idleTimeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->onReadError(ec);
                       self->handle();
                     });
  }

  void onReadError(error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec == http::error::header_limit) return sendError(431);
    if (ec == http::error::body_limit) return sendError(413);
    // Only a chunk line or a trailer of the body fills the input to its limit.
    if (ec == http::error::buffer_overflow) return sendError(parser->is_header_done() ? 413 : 431);
    // Any other complaint of the parser is a malformed request. A timeout, a reset or a
    // connection that ended inside a request only ends the connection.
    if (ec.category() == make_error_code(http::error::bad_target).category() &&
        ec != http::error::partial_message) {
      return sendError(400);
    }
    close();
  }

  void handle() {
    auto& req = parser->get();
    Request r;
    r.method = std::string(sv(req.method_string()));
    r.target = std::string(sv(req.target()));
    if (r.target.empty() || r.target[0] != '/') return sendError(400);
    if (req.version() != 10 && req.version() != 11) return sendError(505);
    std::string_view rawPath = r.target;
    if (auto q = rawPath.find('?'); q != std::string_view::npos) {
      r.rawQuery = std::string(rawPath.substr(q + 1));
      rawPath = rawPath.substr(0, q);
    }
    auto path = PathUnescape(rawPath);
    if (!path) return sendError(400);
    r.path = std::move(*path);
    r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remoteAddr = remoteAddr;
    r.host = std::string(sv(req[http::field::host]));
    for (const auto& f : req) r.header.Add(sv(f.name_string()), sv(f.value()));
    r.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    int version = req.version();
    parser.reset();

    bufferedWriter w;
    runHandler(w, r);
    respond(w, r.method == "HEAD", keepAlive, version);
  }

  // runHandler runs the handler. A broken invariant (lib::Panic) ends only this request: its
  // answer so far is dropped and a 500 with the panic's text goes out instead.
  void runHandler(bufferedWriter& w, Request& r) {
    std::string failure;
    try {
      srv.handler(w, r);
      return;
    } catch (const lib::Panic& e) {
      failure = e.what();
      lib::Logf("http: panic serving {}: {}", r.remoteAddr, failure);
    } catch (const std::exception& e) {
      lib::Logf("http: exception serving {}: {}", r.remoteAddr, e.what());
      failure = StatusText(500);
    }
    w = bufferedWriter();
    PlainError(w, failure, 500);
  }

  void respond(bufferedWriter& w, bool isHead, bool keepAlive, int version) {
    int status = w.status;
    std::string_view text = StatusText(status);
    head = text.empty() ? fmt::format("HTTP/1.1 {:03d} status code {}\r\n", status, status)
                        : fmt::format("HTTP/1.1 {:03d} {}\r\n", status, text);
    bool closeAfter = !keepAlive;
    std::string handlerLength;
    for (const auto& [name, value] : w.header.Fields()) {
      // A field that cannot be written as it stands is left out: a broken name, or the framing
      // fields that the server sets itself.
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
      if (equalFold(name, "Content-Length")) {
        handlerLength = value;
        continue;
      }
      if (equalFold(name, "Transfer-Encoding")) continue;
      if (equalFold(name, "Connection")) {
        if (hasToken(value, "close")) closeAfter = true;
        continue;
      }
      head += name;
      head += ": ";
      // A line break in a value would end the field and let a value inject fields of its own.
      for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
      head += "\r\n";
    }
    if (!w.header.Has("Date")) head += "Date: " + HTTPDate(std::time(nullptr)) + "\r\n";
    if (bodyAllowed(status)) {
      if (!isHead || !w.body.empty()) {
        head += fmt::format("Content-Length: {}\r\n", w.body.size());
      } else if (!handlerLength.empty() &&
                 std::all_of(handlerLength.begin(), handlerLength.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
        head += "Content-Length: " + handlerLength + "\r\n";  // a HEAD handler's own length
      }
    }
    if (closeAfter) {
      head += "Connection: close\r\n";
    } else if (version == 10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    body = isHead || !bodyAllowed(status) ? std::string() : std::move(w.body);
    write(closeAfter);
  }

  // sendError answers a request that never reached a handler, in plain text, and closes.
  void sendError(int status) {
    body = fmt::format("{} {}", status, StatusText(status));
    head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        status, StatusText(status), body.size());
    write(true);
  }

  void write(bool closeAfter) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    stream.expires_after(srv.options.idleTimeout);
    asio::async_write(stream, bufs,
                      [self = shared_from_this(), closeAfter](error_code ec, std::size_t) {
                        self->head.clear();
                        self->body.clear();
                        if (ec) return self->close();
                        if (closeAfter) return self->linger();
                        self->doRead();
                      });
  }

  // linger closes our side for writing and drops what the client still sends until it closes
  // too (or lingerTime passes), so that the client reads the answer before the connection goes.
  void linger() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream.expires_after(lingerTime);
    discard();
  }

  void discard() {
    stream.async_read_some(asio::buffer(drop),
                           [self = shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->discard();
                           });
  }

  void close() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  serverState& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::string remoteAddr;
  std::string head;  // the answer being written
  std::string body;
  std::array<char, 4096> drop{};
};

void serverState::doAccept() {
  acceptor.async_accept(asio::make_strand(ioc),
                        [this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void serverState::onAccept(error_code ec, tcp::socket sock) {
  if (ec) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
    }
    if (isTransient(ec)) {
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code wec) {
        if (!wec) doAccept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      acceptErr = lib::Errorf("accept tcp {}: {}", addr, ec.message());
    }
    shutdown();
    return;
  }
  add(std::make_shared<session>(*this, std::move(sock)));
  doAccept();
}

void serverState::add(const std::shared_ptr<session>& s) {
  {
    std::lock_guard lock(mu);
    if (stopped) return;  // the socket closes with the session
    sessions.emplace(s.get(), s);
  }
  s->start();
}

void serverState::remove(session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
}

void serverState::shutdown() {
  std::vector<std::shared_ptr<session>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [p, weak] : sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  // Every connection is closed on its strand; when the last one has gone the threads run out
  // of work and Serve returns. The closes are queued before the acceptor's: while the accept is
  // pending the io_context cannot run out of work, even when each connection here has ended on
  // its own and only this list still holds it.
  for (auto& s : open) s->Close();
  asio::post(acceptStrand, [this] {
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
  });
}

}  // namespace

struct HTTPServer::impl : serverState {
  using serverState::serverState;
};

HTTPServer::HTTPServer(std::unique_ptr<impl> state) : p(std::move(state)) {}

HTTPServer::~HTTPServer() {
  Shutdown();
  std::unique_lock lock(p->mu);
  p->served.wait(lock, [&] { return p->serving == 0; });
}

std::uint16_t HTTPServer::Port() const { return p->port; }

void HTTPServer::Shutdown() { p->shutdown(); }

lib::Error HTTPServer::Serve() {
  {
    std::lock_guard lock(p->mu);
    if (p->stopped) return p->acceptErr;
    ++p->serving;
  }
  asio::post(p->acceptStrand, [this] { p->doAccept(); });

  int n = p->options.threads;
  if (n <= 0) n = std::max(4, 2 * usableCPUs());
  auto run = [this] {
    // Handlers do not throw (the session catches), so run returns only when the work is done.
    p->ioc.run();
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();

  std::lock_guard lock(p->mu);
  --p->serving;
  p->served.notify_all();
  return p->acceptErr;
}

namespace {

// splitHostPort splits "host:port", "[v6]:port" and ":port".
lib::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return lib::Error::New("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return lib::Error::New("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return lib::Error::New("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

lib::Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(const std::string& addr,
                                                            Handler handler,
                                                            ServerOptions options) {
  auto fail = [&](std::string_view why) { return lib::Errorf("listen tcp {}: {}", addr, why); };
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error().Text());
  auto [host, service] = std::move(*hp);

  auto p = std::make_unique<impl>(std::move(handler), options);
  p->addr = addr;

  // The resolver turns service names ("http") into ports and host names into addresses; an
  // empty host is every interface, IPv6 and IPv4 on one socket where the host has IPv6.
  tcp::resolver resolver(p->ioc);
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    auto res = resolver.resolve(tcp::v4(), "", service,
                                tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || res.empty()) return fail(ec ? ec.message() : "no such service");
    std::uint16_t port = res.begin()->endpoint().port();
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port),
                  tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    auto res = resolver.resolve(host, service, tcp::resolver::passive, ec);
    if (ec || res.empty()) return fail(ec ? ec.message() : "no such host");
    // Like other servers, a name with both families binds its first IPv4 address.
    for (const auto& e : res) {
      if (e.endpoint().address().is_v4()) {
        candidates.push_back(e.endpoint());
        break;
      }
    }
    if (candidates.empty()) candidates.push_back(res.begin()->endpoint());
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    p->acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: the wildcard falls back to IPv4 alone.
      if (!last && (ec == asio::error::address_family_not_supported)) continue;
      return fail(ec.message());
    }
    if (host.empty() && ep.address().is_v6()) p->acceptor.set_option(asio::ip::v6_only(false), ec);
    p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    p->acceptor.bind(ep, ec);
    if (!ec) p->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      p->acceptor.close(ignored);
      if (!last && host.empty() && ec.value() == EADDRNOTAVAIL) continue;
      return fail(ec.message());
    }
    break;
  }
  p->port = p->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(p)));
}

lib::Error ListenAndServe(Server& srv) {
  constexpr std::string_view https = ":https";
  const std::string& addr = srv.addr;
  if (addr.size() >= 6 && addr.ends_with(https)) {
    if (addr.size() == https.size()) return lib::Error::New("https requires a hostname");
    return lib::Error::New("https: automatic certificates are not available in this build");
  }
  auto server = HTTPServer::Listen(addr, srv.handler, srv.options);
  if (!server) return server.error();
  return (*server)->Serve();
}

}  // namespace webutil
