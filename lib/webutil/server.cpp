// The HTTP/1.1 server on Asio and Beast, over plain TCP or TLS, and the HTTPS listener's accept
// path. Every connection lives on its own strand of one io_context served by several threads;
// an HTTP/1.1 connection reads a request, runs the handler inline on its thread (handlers may
// block on the database or on bcrypt: that stalls only this connection), writes the whole
// buffered answer and reads the next request. A handler that defers (ResponseWriter::Defer)
// leaves the connection waiting, with only a read out that notices the client leaving, until its
// handle is completed from any thread. HTTP/2 connections are in h2_conn.cpp.
#include "lib/webutil/server.hpp"
#include "lib/base/strings.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/addr_port.hpp"
#include "lib/base/log.hpp"
#include "lib/base/panic.hpp"
#include "lib/webutil/server_conn.hpp"

#include <boost/beast/http.hpp>

namespace webutil {

namespace http = beast::http;

namespace {

// usableCPUs is the number of CPUs this process may run on (its affinity mask), at least 1.
int usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// lingerTime is how long a connection that the server closes keeps reading (and dropping) what
// the client still sends, so that the answer is not lost to a reset.
constexpr auto lingerTime = std::chrono::seconds(1);

// readAhead is how much the connection reads at a time beyond what the parser holds.
constexpr std::size_t readAhead = 64 * 1024;

// keptBuffer is the most input buffer an idle connection keeps: a larger one, grown for a big
// request, is given back before the connection waits for the next.
constexpr std::size_t keptBuffer = 16 * 1024;

// trimAfter: once body memory has peaked at this much, or this many connections have ended
// since the peak, the allocator is asked to give free memory back to the system when the
// bodies are gone (glibc keeps freed memory of its arenas otherwise).
constexpr std::size_t trimAfter = 1024 * 1024;
constexpr std::size_t trimAfterConns = 256;

// sweepEvery is how often the server near a limit closes the connections idle longer than
// busyIdleTimeout.
constexpr auto sweepEvery = std::chrono::seconds(1);

// keepAlivePeriod is the TCP keep-alive idle time and probe interval of HTTPS connections: a
// client that vanished without a word is found out and its connection freed.
constexpr int keepAlivePeriod = 180;  // seconds

// inputLimit bounds the bytes a connection holds unparsed: a header block, or a chunk line or
// trailer of the body (the parser keeps those whole until they end), plus one read ahead.
std::size_t inputLimit(const ServerOptions& o) {
  return std::min<std::size_t>(o.maxHeaderBytes, SIZE_MAX - readAhead) + readAhead;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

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
    if (lib::EqualFold(part, tok)) return true;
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

// http1Conn is one HTTP/1.1 connection over Stream (beast::tcp_stream, or tlsStream after the
// handshake): read a request, answer it, read the next. All its steps run on its own strand, so
// only one of them touches the stream at a time.
template <class Stream>
class http1Conn : public conn {
 public:
  static constexpr bool isTLS = std::is_same_v<Stream, tlsStream>;

  http1Conn(serverState& state, Stream s, std::string addr, std::shared_ptr<admission> a)
      : adm(std::move(a)),
        srv(state),
        stream(std::move(s)),
        buffer(inputLimit(state.options)),
        remoteAddr(std::move(addr)) {}
  ~http1Conn() override {
    if (held) held->Gone();
    srv.remove(this);
  }

  void start() {
    asio::dispatch(stream.get_executor(), [self = self()] { self->doRead(); });
  }

  void Close() override {
    asio::post(stream.get_executor(), [self = self()] { self->close(); });
  }

  void CloseIfIdle(std::chrono::steady_clock::duration d, const std::string& onlyKey) override {
    if (!onlyKey.empty() && (adm->Trusted() || adm->key != onlyKey)) return;
    asio::post(stream.get_executor(), [self = self(), d] {
      if (self->waiting && std::chrono::steady_clock::now() - self->idleSince >= d) self->close();
    });
  }

 private:
  std::shared_ptr<http1Conn> self() {
    return std::static_pointer_cast<http1Conn>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }

  // doRead waits for the next request: the idle time until its first byte, then the header
  // time for its header block.
  void doRead() {
    parser.emplace();
    parser->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(srv.options.maxHeaderBytes, UINT32_MAX)));
    parser->body_limit(srv.options.maxBodyBytes);
    if (watching) {
      // The read that watched a held request is still out (it stops once bytes come, so the
      // buffer is empty): it serves as the wait for this request.
      resumeRead = true;
      waiting = true;
      idleSince = std::chrono::steady_clock::now();
      lowest().expires_after(srv.idleFor(*adm));
      return;
    }
    if (buffer.size() > 0) return readHeader();  // pipelined: the next request has begun
    if (buffer.capacity() > keptBuffer) buffer.shrink_to_fit();
    waiting = true;
    idleSince = std::chrono::steady_clock::now();
    lowest().expires_after(srv.idleFor(*adm));
    std::size_t n = std::min(std::max<std::size_t>(512, buffer.capacity()), buffer.max_size());
    stream.async_read_some(buffer.prepare(n), [self = self()](error_code ec, std::size_t got) {
      self->waiting = false;
      if (ec) return self->close();  // gone, or idle too long: nothing of a request is lost
      self->buffer.commit(got);
      self->readHeader();
    });
  }

  void readHeader() {
    lowest().expires_after(srv.options.headerTimeout);
    http::async_read_header(stream, buffer, *parser,
                            [self = self()](error_code ec, std::size_t) { self->onHeader(ec); });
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
    // The body's memory is taken from the server's share before any of it is read: its
    // declared length, or the most a body may be.
    auto length = parser->content_length();
    lease = srv.leaseBody(length ? static_cast<std::size_t>(*length) : srv.options.maxBodyBytes);
    if (!lease) return sendError(503);
    // A client that waits for leave to send its body gets it now; the body is read whole
    // before the handler runs.
    if (req.version() == 11 && hasToken(sv(req[http::field::expect]), "100-continue")) {
      head = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(srv.options.idleTimeout);
      asio::async_write(stream, asio::buffer(head), [self = self()](error_code wec, std::size_t) {
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    lowest().expires_after(srv.options.bodyTimeout);
    http::async_read(stream, buffer, *parser, [self = self()](error_code ec, std::size_t) {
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
    if (!parseTarget(r)) return sendError(400);
    if (req.version() != 10 && req.version() != 11) return sendError(505);
    r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remoteAddr = remoteAddr;
    r.conn = adm.get();
    r.host = std::string(sv(req[http::field::host]));
    for (const auto& f : req) r.header.Add(sv(f.name_string()), sv(f.value()));
    r.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    int version = req.version();
    parser.reset();

    bufferedWriter w;
    w.defer = [this] {
      // Runs on this strand, inside the handler; the answer comes back to it. The handle keeps
      // the connection until it is answered or gone (Gone drops deliver): a connection with a
      // pipelined request in its buffer has no read out that would keep it.
      return std::make_shared<heldAnswer>([c = self()](bufferedWriter&& answer) {
        asio::post(c->stream.get_executor(),
                   [c, a = std::move(answer)]() mutable { c->onCompleted(a); });
      });
    };
    runHandler(srv.handler, w, r);
    r.body = std::string();
    lease.reset();
    if (w.deferred)
      return hold(std::static_pointer_cast<heldAnswer>(w.deferred), r.method == "HEAD", keepAlive,
                  version);
    respond(w, r.method == "HEAD", keepAlive, version);
  }

  // hold waits for the answer of a deferred request with no timeout of its own (the holder
  // times it), reading meanwhile so that a client that goes away is seen and the holder told.
  void hold(std::shared_ptr<heldAnswer> h, bool isHead, bool keepAlive, int version) {
    held = std::move(h);
    heldHead = isHead;
    heldKeepAlive = keepAlive;
    heldVersion = version;
    lowest().expires_never();
    watch();
  }

  void watch() {
    // Input is kept for the next request. The watch stops once any comes (a pipelined request
    // is not read further until this answer is out), and a full buffer is not read at all.
    if (watching || buffer.size() > 0) return;
    watching = true;
    // No larger than the wait for a request reads: a held connection should cost little.
    const std::size_t n =
        std::min(std::max<std::size_t>(512, buffer.capacity()), buffer.max_size());
    stream.async_read_some(buffer.prepare(n), [self = self()](error_code ec, std::size_t got) {
      self->onWatch(ec, got);
    });
  }

  void onWatch(error_code ec, std::size_t got) {
    watching = false;
    if (!ec) buffer.commit(got);
    if (held) {
      if (ec) return close();  // the client is gone: close tells the holder
      return;                  // a pipelined request waits in the buffer
    }
    if (lingering) return linger();  // the answer asked to close; the read was cancelled
    if (resumeRead) {
      resumeRead = false;
      waiting = false;
      if (ec) return close();
      return readHeader();
    }
    // The answer is being written: its completion reads on, or closes.
    if (ec) clientGone = true;
  }

  // onCompleted sends the answer of the held request, if it still waits for one.
  void onCompleted(bufferedWriter& w) {
    if (!held) return;  // closed meanwhile
    held.reset();
    respond(w, heldHead, heldKeepAlive, heldVersion);
  }

  void respond(bufferedWriter& w, bool isHead, bool keepAlive, int version) {
    int status = w.status;
    std::string_view text = StatusText(status);
    head = text.empty() ? fmt::format("HTTP/1.1 {:03d} status code {}\r\n", status, status)
                        : fmt::format("HTTP/1.1 {:03d} {}\r\n", status, text);
    responseHead rh = prepareResponse(w, isHead);
    for (const auto& [name, value] : rh.fields) head += name + ": " + value + "\r\n";
    bool closeAfter = !keepAlive || rh.closeRequested;
    if (closeAfter) {
      head += "Connection: close\r\n";
    } else if (version == 10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    body = isHead || !bodyAllowed(status) ? std::string() : std::move(w.body);
    if (!isHead && bodyAllowed(status)) sharedBody = std::move(w.shared);
    write(closeAfter);
  }

  // sendError answers a request that never reached a handler, in plain text, and closes.
  void sendError(int status) {
    body = fmt::format("{} {}", status, StatusText(status));
    head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
        "nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, StatusText(status), body.size());
    write(true);
  }

  void write(bool closeAfter) {
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head),
        sharedBody ? asio::buffer(*sharedBody) : asio::buffer(std::as_const(body))};
    lowest().expires_after(srv.options.idleTimeout);
    asio::async_write(stream, bufs, [self = self(), closeAfter](error_code ec, std::size_t) {
      self->head.clear();
      self->body.clear();
      self->sharedBody.reset();
      if (ec) return self->close();
      if (closeAfter) {
        if (!self->watching) return self->linger();
        // The read that watched a held request is cancelled first: linger reads itself.
        self->lingering = true;
        error_code cec;
        self->lowest().socket().cancel(cec);
        return;
      }
      if (self->clientGone) return self->close();
      self->doRead();
    });
  }

  // linger ends our side of the connection and drops what the client still sends until it
  // closes too (or lingerTime passes), so that the client reads the answer before the
  // connection goes. Over TLS that is the close_notify exchange.
  void linger() {
    lowest().expires_after(lingerTime);
    if constexpr (isTLS) {
      stream.async_shutdown([self = self()](error_code) { self->close(); });
    } else {
      error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return close();
      discard();
    }
  }

  void discard() {
    stream.async_read_some(asio::buffer(drop), [self = self()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->discard();
    });
  }

  void close() {
    if (held) {
      held->Gone();
      held.reset();
    }
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // Declared first, so that it goes last: the connection's memory is free when the admission
  // gives the allocator its chance to hand memory back.
  std::shared_ptr<admission> adm;
  serverState& srv;
  Stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<bodyLease> lease;  // the body being read and handled
  bool waiting = false;            // for the first byte of the next request, since idleSince
  std::chrono::steady_clock::time_point idleSince{};
  std::string remoteAddr;
  std::string head;  // the answer being written
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // the body instead, when the handler shared it
  std::array<char, 4096> drop{};
  // A deferred request waiting for its answer, and how that answer goes out.
  std::shared_ptr<heldAnswer> held;
  bool heldHead = false;
  bool heldKeepAlive = false;
  int heldVersion = 11;
  bool watching = false;    // a read is out that watches the client of a held request
  bool resumeRead = false;  // that read is also the wait for the next request
  bool lingering = false;   // it was cancelled so that the connection can linger
  bool clientGone = false;  // it ended while the answer was written: close after it
};

// tlsHandshake is an HTTPS connection until its handshake is done; then it hands the stream to
// the protocol that ALPN chose and goes away.
class tlsHandshake : public conn {
 public:
  tlsHandshake(serverState& state, tcp::socket sock, std::string addr, std::shared_ptr<admission> a)
      : adm(std::move(a)),
        srv(state),
        executor(sock.get_executor()),
        stream(beast::tcp_stream(std::move(sock)), *state.sslCtx),
        remoteAddr(std::move(addr)) {}
  ~tlsHandshake() override { srv.remove(this); }

  void start() {
    asio::dispatch(executor, [self = self()] {
      beast::get_lowest_layer(self->stream).expires_after(self->srv.options.handshakeTimeout);
      self->stream.async_handshake(asio::ssl::stream_base::server,
                                   [self](error_code ec) { self->onHandshake(ec); });
    });
  }

  void Close() override {
    asio::post(executor, [self = self()] { self->close(); });
  }
  // A handshake has its own time.
  void CloseIfIdle(std::chrono::steady_clock::duration, const std::string&) override {}

 private:
  std::shared_ptr<tlsHandshake> self() {
    return std::static_pointer_cast<tlsHandshake>(shared_from_this());
  }

  void onHandshake(error_code ec) {
    if (ec) return close();  // a refused name, garbage, a timeout: only this connection ends
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &p, &n);
    std::string proto(reinterpret_cast<const char*>(p), n);
    auto& layer = beast::get_lowest_layer(stream);
    if (proto == alpnACME) {
      // A validation connection carries nothing after its handshake.
      layer.expires_after(lingerTime);
      stream.async_shutdown([self = self()](error_code) { self->close(); });
      return;
    }
    layer.expires_never();
    handedOver = true;
    if (proto == alpnH2) return startH2(srv, std::move(stream), remoteAddr, std::move(adm));
    auto c =
        std::make_shared<http1Conn<tlsStream>>(srv, std::move(stream), remoteAddr, std::move(adm));
    if (srv.add(c)) c->start();
  }

  void close() {
    if (handedOver) return;
    auto& layer = beast::get_lowest_layer(stream);
    error_code ec;
    layer.socket().shutdown(tcp::socket::shutdown_both, ec);
    layer.close();
  }

  std::shared_ptr<admission> adm;  // until the handover
  serverState& srv;
  asio::any_io_executor executor;  // the connection's strand
  tlsStream stream;
  std::string remoteAddr;
  bool handedOver = false;  // stream has moved to the connection of the chosen protocol
};

void setKeepAlive(tcp::socket& sock) {
  error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = keepAlivePeriod;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

}  // namespace

std::string endpointString(const tcp::endpoint& ep) {
  return lib::AddrPort::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size())).Unmap().String();
}

bool parseTarget(Request& r) {
  if (r.target.empty() || r.target[0] != '/') return false;
  std::string_view rawPath = r.target;
  if (auto q = rawPath.find('?'); q != std::string_view::npos) {
    r.rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  auto path = PathUnescape(rawPath);
  if (!path.ok()) return false;
  r.path = std::move(*path);
  return true;
}

void runHandler(const Handler& h, bufferedWriter& w, Request& r) {
  runAnswer([&](ResponseWriter& rw) { h(rw, r); }, w, r.remoteAddr);
}

void runAnswer(const std::function<void(ResponseWriter&)>& fn, bufferedWriter& w,
               std::string_view who) {
  std::string failure;
  try {
    fn(w);
    return;
  } catch (const lib::Panic& e) {
    failure = e.what();
    lib::Logf("http: panic serving {}: {}", who, failure);
  } catch (const std::exception& e) {
    lib::Logf("http: exception serving {}: {}", who, e.what());
    failure = StatusText(500);
  }
  // A handle given out before the failure answers nothing: the 500 goes instead.
  if (auto h = std::dynamic_pointer_cast<heldAnswer>(w.deferred)) h->Gone();
  auto defer = std::move(w.defer);
  w = bufferedWriter();
  w.defer = std::move(defer);
  PlainError(w, failure, 500);
}

bool heldAnswer::Complete(const std::function<void(ResponseWriter&)>& fn) {
  {
    std::lock_guard lock(mu);
    if (completed || gone) return false;
    completed = true;
    onGone = nullptr;
  }
  // The answer is made outside the lock: a connection closing meanwhile need not wait for it.
  bufferedWriter w;
  runAnswer(fn, w, "a held request");
  std::lock_guard lock(mu);
  if (!gone) deliver(std::move(w));
  deliver = nullptr;
  return true;
}

void heldAnswer::OnGone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (completed) return;
    if (!gone) {
      onGone = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void heldAnswer::Gone() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    if (gone) return;
    gone = true;
    deliver = nullptr;
    if (!completed) fn = std::move(onGone);
  }
  if (fn) fn();
}

responseHead prepareResponse(const bufferedWriter& w, bool isHead) {
  responseHead rh;
  std::string handlerLength;
  for (const auto& [name, value] : w.header.Fields()) {
    // A field that cannot be written as it stands is left out: a broken name, or the framing
    // fields that the server sets itself.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
    if (lib::EqualFold(name, "Content-Length")) {
      handlerLength = value;
      continue;
    }
    if (lib::EqualFold(name, "Transfer-Encoding")) continue;
    if (lib::EqualFold(name, "Connection")) {
      if (hasToken(value, "close")) rh.closeRequested = true;
      continue;
    }
    // A line break in a value would end the field and let a value inject fields of its own.
    std::string v;
    v.reserve(value.size());
    for (char c : value) v.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    rh.fields.emplace_back(name, std::move(v));
  }
  if (!w.header.Has("Date")) rh.fields.emplace_back("Date", HTTPDate(std::time(nullptr)));
  if (bodyAllowed(w.status)) {
    if (!isHead || !w.Body().empty()) {
      rh.fields.emplace_back("Content-Length", std::to_string(w.Body().size()));
    } else if (!handlerLength.empty() && std::all_of(handlerLength.begin(), handlerLength.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
      rh.fields.emplace_back("Content-Length", handlerLength);  // a HEAD handler's own length
    }
  }
  return rh;
}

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
  std::string remote;
  error_code rec;
  tcp::endpoint ep = sock.remote_endpoint(rec);
  if (!rec) remote = endpointString(ep);
  auto adm = admit(ep);
  if (!adm) {
    // Over a limit: closed at once, so that the client learns it now and holds nothing.
    error_code cec;
    sock.close(cec);
  } else if (tls) {
    setKeepAlive(sock);
    auto c =
        std::make_shared<tlsHandshake>(*this, std::move(sock), std::move(remote), std::move(adm));
    if (add(c)) c->start();
  } else {
    auto c = std::make_shared<http1Conn<beast::tcp_stream>>(
        *this, beast::tcp_stream(std::move(sock)), std::move(remote), std::move(adm));
    if (add(c)) c->start();
  }
  doAccept();
}

bool serverState::add(const std::shared_ptr<conn>& c) {
  std::lock_guard lock(mu);
  if (stopped) return false;  // the socket closes with the connection
  conns.emplace(c.get(), c);
  return true;
}

void serverState::remove(conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

namespace {

// addrKey is the part of a client's address that its connections are counted by: an IPv4
// address (IPv4 clients of a dual-stack socket too), or the /64 of an IPv6 address, which one
// subscriber usually holds whole.
std::string addrKey(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (!v6.is_v4_mapped()) {
      auto b = v6.to_bytes();
      return "6" + std::string(reinterpret_cast<const char*>(b.data()), 8);
    }
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return "4" + std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto b = a.to_v4().to_bytes();
  return "4" + std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// addrText prints the counted address: "192.0.2.7", "2001:db8:1:2::/64".
std::string addrText(const asio::ip::address& a) {
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    auto b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
  }
  if (a.is_v6()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// trim hands the allocator's free memory back to the system.
void trim() { ::malloc_trim(0); }

}  // namespace

std::shared_ptr<admission> serverState::admit(const tcp::endpoint& ep) {
  std::string key = addrKey(ep.address());
  std::shared_ptr<admission> a;
  std::vector<std::shared_ptr<conn>> sweep;
  std::string only;
  {
    std::lock_guard lock(mu);
    if (admitted.load(std::memory_order_relaxed) >= maxConns) {
      if (!full) lib::Logf("http: {} connections open, the limit: refusing new ones", maxConns);
      full = true;
      return nullptr;
    }
    addrCount& n = perAddr[key];
    const std::size_t cap = options.maxUntrustedPerAddr;
    if (cap != 0 && n.untrusted >= cap) {
      if (!n.refusing) {
        lib::Logf("http: {} has {} connections open without credentials: refusing more",
                  addrText(ep.address()), n.untrusted);
      }
      n.refusing = true;
      return nullptr;
    }
    ++n.untrusted;
    admitted.fetch_add(1, std::memory_order_relaxed);
    admittedPeak = std::max(admittedPeak, admitted.load(std::memory_order_relaxed));
    a = std::make_shared<admission>(*this, std::move(key), addrText(ep.address()));
    const auto now = std::chrono::steady_clock::now();
    if (nearLimitLocked(a.get()) && now - lastSweep >= sweepEvery) {
      lastSweep = now;
      // Near the limit of all connections every idle one may go; near an address's limit, the
      // idle ones of that address without credentials.
      if (admitted.load(std::memory_order_relaxed) * 4 < maxConns * 3) only = a->key;
      sweep.reserve(conns.size());
      for (auto& [p, weak] : conns) {
        if (auto c = weak.lock()) sweep.push_back(std::move(c));
      }
    }
  }
  // Outside the lock: a connection that ends meanwhile takes itself out of the table when the
  // last of these references goes.
  for (auto& c : sweep) c->CloseIfIdle(options.busyIdleTimeout, only);
  return a;
}

bool serverState::nearLimitLocked(const admission* a) const {
  if (admitted.load(std::memory_order_relaxed) * 4 >= maxConns * 3) return true;
  const std::size_t cap = options.maxUntrustedPerAddr;
  if (a == nullptr || a->Trusted() || cap == 0) return false;
  auto it = perAddr.find(a->key);
  return it != perAddr.end() && it->second.untrusted * 4 >= cap * 3;
}

std::chrono::steady_clock::duration serverState::idleFor(const admission& a) {
  const auto busy = std::chrono::steady_clock::duration(options.busyIdleTimeout);
  const auto idle = std::chrono::steady_clock::duration(options.idleTimeout);
  if (admitted.load(std::memory_order_relaxed) * 4 >= maxConns * 3) return std::min(busy, idle);
  if (a.Trusted() || options.maxUntrustedPerAddr == 0) return idle;
  std::lock_guard lock(mu);
  return nearLimitLocked(&a) ? std::min(busy, idle) : idle;
}

std::optional<bodyLease> serverState::leaseBody(std::size_t n) {
  std::size_t cur = bodyBytes.load(std::memory_order_relaxed);
  do {
    if (n > options.maxBodyMemory || cur > options.maxBodyMemory - n) return std::nullopt;
  } while (!bodyBytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  std::size_t peak = bodyPeak.load(std::memory_order_relaxed);
  while (peak < cur + n &&
         !bodyPeak.compare_exchange_weak(peak, cur + n, std::memory_order_relaxed)) {
  }
  return bodyLease(this, n);
}

void bodyLease::release() {
  if (srv == nullptr) return;
  srv->bodyBytes.fetch_sub(bytes, std::memory_order_relaxed);
  srv = nullptr;
}

void admission::MarkTrusted() {
  if (trusted.exchange(true)) return;
  std::lock_guard lock(srv.mu);
  auto it = srv.perAddr.find(key);
  if (it == srv.perAddr.end()) return;
  if (--it->second.untrusted == 0) srv.perAddr.erase(it);
}

admission::~admission() {
  bool trimNow = false;
  {
    std::lock_guard lock(srv.mu);
    const std::size_t open = srv.admitted.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (open * 4 < srv.maxConns * 3) srv.full = false;  // logged again after a lull
    if (!Trusted()) {
      auto it = srv.perAddr.find(key);
      if (it != srv.perAddr.end() && --it->second.untrusted == 0) srv.perAddr.erase(it);
    }
    // After a flood of connections or of bodies, once the bodies are gone.
    if (srv.bodyBytes.load(std::memory_order_relaxed) == 0) {
      if (srv.bodyPeak.load(std::memory_order_relaxed) >= trimAfter ||
          srv.admittedPeak - open >= trimAfterConns) {
        srv.bodyPeak.store(0, std::memory_order_relaxed);
        srv.admittedPeak = open;
        trimNow = true;
      }
    }
  }
  if (trimNow) trim();
}

void serverState::shutdown() {
  std::vector<std::shared_ptr<conn>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [p, weak] : conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // Every connection is closed on its strand; when the last one has gone the threads run out
  // of work and Serve returns. The closes are queued before the acceptor's: while the accept is
  // pending the io_context cannot run out of work, even when each connection here has ended on
  // its own and only this list still holds it.
  for (auto& c : open) c->Close();
  asio::post(acceptStrand, [this] {
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
  });
}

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
    // Handlers do not throw (the connections catch), so run returns only when the work is done.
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

// connectionLimit is the most connections the descriptor limit leaves room for, after a margin
// for the database, the log, the certificate authority's connections and the listener.
std::size_t connectionLimit() {
  rlimit rl{};
  rlim_t n = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) n = rl.rlim_cur;
  if (n == RLIM_INFINITY || n > (rlim_t{1} << 24)) n = rlim_t{1} << 24;
  const rlim_t margin = std::max<rlim_t>(64, n / 16);
  return static_cast<std::size_t>(n > 2 * margin ? n - margin : n / 2);
}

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
  if (!hp.ok()) return fail(hp.error().Text());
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
  p->maxConns = options.maxConns != 0 ? options.maxConns : connectionLimit();
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(p)));
}

lib::Result<std::unique_ptr<HTTPServer>> HTTPServer::ListenTLS(const std::string& addr,
                                                               Handler handler,
                                                               acme::certSource& source,
                                                               std::string host,
                                                               ServerOptions options) {
  auto t = tlsContext::Make(source, std::move(host));
  if (!t.ok()) return t.error();
  auto srv = Listen(addr, std::move(handler), options);
  if (!srv.ok()) return srv.error();
  impl& p = *(*srv)->p;
  // The Asio context shares the SSL_CTX: it takes a reference of its own and drops it when it
  // goes, before the tlsContext that owns the callbacks' state.
  SSL_CTX_up_ref((*t)->Native());
  p.sslCtx = std::make_unique<asio::ssl::context>((*t)->Native());
  p.tls = std::move(*t);
  return srv;
}

lib::Error ListenAndServe(Server& srv) {
  constexpr std::string_view https = ":https";
  const std::string& addr = srv.addr;
  if (addr.size() < 6 || !addr.ends_with(https)) {
    auto server = HTTPServer::Listen(addr, srv.handler, srv.options);
    if (!server.ok()) return server.error();
    return (*server)->Serve();
  }
  if (addr.size() == https.size()) return lib::Error::New("https requires a hostname");

  // A name without an ASCII form allows no name at all: the listener still runs, and every
  // handshake fails.
  std::string host;
  if (auto ascii = ASCIIHostName(std::string_view(addr).substr(0, addr.size() - https.size()));
      ascii.ok()) {
    host = std::move(*ascii);
  } else {
    lib::Logf("acme: {}: no server name is accepted", ascii.error().Text());
  }
  acme::Options opts;
  opts.host = host;
  opts.directoryURL = srv.acmeDirectoryURL;
  opts.caFile = srv.acmeCAFile;
  if (opts.directoryURL.empty()) opts.directoryURL = acme::defaultDirectoryURL;
  if (auto dir = acme::CacheDir(); dir.ok()) {
    opts.cacheDir = std::move(*dir);
  } else {
    lib::Logf("acme: cache disabled: {}", dir.error().Text());
  }
  acme::Manager manager(std::move(opts));
  // Port 443 on every interface, IPv6 and IPv4, whatever the name: the name only selects the
  // certificate. The port is given as a number: a host without a services database (no
  // /etc/services) cannot resolve "https".
  auto server = HTTPServer::ListenTLS(":443", srv.handler, manager, host, srv.options);
  if (!server.ok()) return server.error();
  manager.Start();
  return (*server)->Serve();
}

}  // namespace webutil
