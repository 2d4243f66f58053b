// HTTP/2 connections: an nghttp2 server session driven from the Asio TLS stream. The session,
// the stream table and the socket are touched only on the connection's strand; each request
// runs its handler on the server's thread pool, as HTTP/1.1 requests do, and its answer comes
// back to the strand to be sent. nghttp2 does the framing, HPACK, flow control (window
// updates as the server takes data, sending only what the client's window allows) and the
// GOAWAY of protocol errors.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "lib/webutil/server_conn.hpp"

namespace webutil {

namespace {

// maxConcurrentStreams is advertised to clients and is also the most handlers one connection
// runs at once: requests beyond it (a client may reset streams and open new ones) wait.
constexpr std::uint32_t maxConcurrentStreams = 100;

// writeChunk is about how many bytes of frames one socket write takes from the session.
constexpr std::size_t writeChunk = 64 * 1024;

// h2stream is one request of a connection, from its HEADERS frame until the stream closes.
struct h2stream {
  std::int32_t id = 0;
  Request req;
  std::size_t headerBytes = 0;  // as SETTINGS_MAX_HEADER_LIST_SIZE counts them
  std::string authority;        // :authority
  std::string hostField;        // a host field, used when :authority is missing
  std::vector<std::string> cookies;
  bool headersDone = false;  // the request's header block is complete
  bool requestDone = false;  // END_STREAM received
  // When the header block, then the body, must be complete.
  std::chrono::steady_clock::time_point due{};
  std::optional<bodyLease> lease;  // the body's share of the server's body memory
  // The server answered the request itself (413, 431, 400) and the handler never runs. When
  // the client is still sending, the stream is reset with NO_ERROR once the answer is out.
  int rejected = 0;
  std::string body;                           // the answer's body, sent from sent on
  std::shared_ptr<const std::string> shared;  // the body instead, when the handler shared it
  std::size_t sent = 0;
  bool answering = false;  // its answer is submitted and the stream has not closed yet
  // The handler deferred its answer: the stream waits for it.
  std::shared_ptr<heldAnswer> held;
};

// hopByHop lists the fields that HTTP/2 forbids (each hop is one connection with its own
// framing); Connection, Transfer-Encoding and Content-Length are handled by prepareResponse.
bool hopByHop(std::string_view name) {
  return lib::EqualFold(name, "Keep-Alive") || lib::EqualFold(name, "Proxy-Connection") ||
         lib::EqualFold(name, "Upgrade") || lib::EqualFold(name, "TE");
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  // nghttp2 copies name and value when the response is submitted.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

class h2Conn : public conn {
 public:
  h2Conn(serverState& state, tlsStream s, std::string addr, std::shared_ptr<admission> a)
      : adm(std::move(a)),
        srv(state),
        executor(s.get_executor()),
        stream(std::move(s)),
        remoteAddr(std::move(addr)),
        idle(executor),
        deadlines(executor) {}

  ~h2Conn() override {
    nghttp2_session_del(session);
    srv.remove(this);
  }

  void start() {
    asio::dispatch(executor, [self = self()] { self->begin(); });
  }

  void Close() override {
    asio::post(executor, [self = self()] { self->close(); });
  }

  void CloseIfIdle(std::chrono::steady_clock::duration d, const std::string& onlyKey) override {
    if (!onlyKey.empty() && (adm->Trusted() || adm->key != onlyKey)) return;
    asio::post(executor, [self = self(), d] {
      if (self->closed || self->running > 0 || self->holding > 0 || self->answering > 0 ||
          !self->streams.empty() || std::chrono::steady_clock::now() - self->lastActivity < d) {
        return;
      }
      self->goAway();
    });
  }

 private:
  std::shared_ptr<h2Conn> self() { return std::static_pointer_cast<h2Conn>(shared_from_this()); }

  void begin() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    int rv = nghttp2_session_server_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(srv.options.maxHeaderBytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    touch();
    armIdle();
    doRead();
    flush();
  }

  // --- socket side

  void doRead() {
    reading = true;
    stream.async_read_some(asio::buffer(input),
                           [self = self()](error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, std::size_t n) {
    reading = false;
    if (closed) return;
    if (finishing) return finish();  // finish cancelled this read to shut the stream down
    if (ec) return close();
    ssize_t rv = nghttp2_session_mem_recv(session, input.data(), n);
    if (rv < 0) {
      // Not HTTP/2 at all, a flood, or a failure of ours: say so with GOAWAY and end.
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
      return flush();
    }
    flush();
    if (!closed && nghttp2_session_want_read(session)) doRead();
  }

  // flush writes what the session has to send, one write at a time; when the session wants
  // neither to read nor to write (after a GOAWAY), the connection ends.
  void flush() {
    if (writing || closed || finishing) return;
    output.clear();
    while (output.size() < writeChunk) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return close();
      if (n == 0) break;
      output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (output.empty()) {
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) finish();
      return;
    }
    writing = true;
    asio::async_write(stream, asio::buffer(output), [self = self()](error_code ec, std::size_t) {
      self->writing = false;
      if (self->closed) return;
      if (ec) return self->close();
      // Frames of an answer that the client takes are progress; a PING's acknowledgement or
      // a SETTINGS frame is not.
      if (self->answering > 0) self->touch();
      self->flush();
    });
  }

  void touch() { lastActivity = std::chrono::steady_clock::now(); }

  // armIdle watches the connection: one that has completed no request and sent no answer's
  // frames for the idle time ends (with a GOAWAY when the client still reads), unless it is
  // only waiting for handlers. Bytes alone are not activity: a client that trickles a frame a
  // byte at a time, or sends only PINGs, holds the connection no longer than a silent one.
  void armIdle() {
    idle.expires_at(lastActivity + srv.idleFor(*adm));
    idle.async_wait([self = self()](error_code ec) {
      if (ec || self->closed) return;
      self->onIdle();
    });
  }

  void onIdle() {
    if (std::chrono::steady_clock::now() - lastActivity < srv.idleFor(*adm)) return armIdle();
    if (running > 0 || holding > 0) {  // the client waits for us, not the other way round
      touch();
      return armIdle();
    }
    goAway();
  }

  // goAway ends an idle connection: GOAWAY, then the end once it is out.
  void goAway() {
    if (writing) return close();  // the client has stopped reading
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    touch();
    armIdle();
    flush();
  }

  // armDeadlines wakes the connection when a stream's due time comes, if it is not woken
  // earlier already.
  void armDeadlines(std::chrono::steady_clock::time_point due) {
    if (deadlineArmed && deadlineAt <= due) return;
    deadlineArmed = true;
    deadlineAt = due;
    deadlines.expires_at(due);
    deadlines.async_wait([self = self(), due](error_code ec) {
      if (ec || self->closed || self->deadlineAt != due) return;  // re-armed earlier
      self->deadlineArmed = false;
      self->onDeadlines();
    });
  }

  // onDeadlines ends the requests that are late: a stream whose body is unfinished is answered
  // 408 and reset (its body's memory given back); an unfinished header block ends the whole
  // connection, on which nothing else may come until it is done.
  void onDeadlines() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [id, st] : streams) {
      if (st->requestDone || st->rejected) continue;
      if (st->due > now) {
        if (!next || st->due < *next) next = st->due;
        continue;
      }
      if (!st->headersDone) {
        nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        return flush();
      }
      reject(*st, 408);
    }
    if (next) armDeadlines(*next);
    flush();
  }

  // finish ends a connection whose session is over (its GOAWAY is out) with TLS close_notify,
  // so that the client sees an orderly end. The pending read is cancelled first: the TLS
  // stream takes no shutdown while it reads.
  void finish() {
    if (closed) return;
    finishing = true;
    auto& layer = beast::get_lowest_layer(stream);
    if (reading) {
      error_code ec;
      layer.socket().cancel(ec);
      return;  // onRead comes back here
    }
    if (shuttingDown) return;
    shuttingDown = true;
    layer.expires_after(std::chrono::seconds(1));
    stream.async_shutdown([self = self()](error_code) { self->close(); });
  }

  void close() {
    if (closed) return;
    closed = true;
    idle.cancel();
    deadlines.cancel();
    for (auto& [id, st] : streams) unhold(*st);
    auto& layer = beast::get_lowest_layer(stream);
    error_code ec;
    layer.socket().shutdown(tcp::socket::shutdown_both, ec);
    layer.close();
  }

  // --- requests

  h2stream* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // headersDone turns the pseudo-header fields into the request; a request the handler must
  // not see is answered here.
  void headersDone(h2stream& st, bool ended) {
    st.headersDone = true;
    if (st.rejected) return;
    if (st.headerBytes > srv.options.maxHeaderBytes) return reject(st, 431);
    Request& r = st.req;
    r.proto = "HTTP/2.0";
    r.remoteAddr = remoteAddr;
    r.conn = adm.get();
    r.host = st.authority.empty() ? st.hostField : st.authority;
    // A client may split Cookie into one field per cookie; handlers see them joined.
    if (!st.cookies.empty()) {
      std::string joined;
      for (const std::string& c : st.cookies) joined += (joined.empty() ? "" : "; ") + c;
      r.header.Add("cookie", joined);
    }
    if (!parseTarget(r)) return reject(st, 400);
    // nghttp2 has checked that a content-length is digits and that the DATA frames match it.
    std::string length = r.header.Get("content-length");
    if (!length.empty() && (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) >
                                                      srv.options.maxBodyBytes)) {
      return reject(st, 413);
    }
    if (ended) return;
    // The body's memory is taken from the server's share before any of it comes: its declared
    // length, or the most a body may be; and it must come within the body time.
    st.lease = srv.leaseBody(length.empty() ? srv.options.maxBodyBytes
                                            : std::strtoull(length.c_str(), nullptr, 10));
    if (!st.lease) return reject(st, 503);
    st.due = std::chrono::steady_clock::now() + srv.options.bodyTimeout;
    armDeadlines(st.due);
  }

  void requestDone(h2stream& st) {
    st.requestDone = true;
    touch();
    if (st.rejected) return;
    ready.push_back(st.id);
    dispatch();
  }

  // dispatch starts handlers for waiting requests while fewer than maxConcurrentStreams run.
  void dispatch() {
    while (running < maxConcurrentStreams && !ready.empty()) {
      std::int32_t id = ready.front();
      ready.pop_front();
      h2stream* st = find(id);
      if (st == nullptr) continue;  // reset by the client while it waited
      ++running;
      asio::post(srv.ioc, [self = self(), id, r = std::move(st->req),
                           lease = std::move(st->lease)]() mutable {
        bufferedWriter w;
        const bool isHead = r.method == "HEAD";
        w.defer = [self, id, isHead] { return self->deferStream(id, isHead); };
        runHandler(self->srv.handler, w, r);
        r.body = std::string();
        lease.reset();
        asio::post(self->executor, [self, id, isHead, w = std::move(w)]() mutable {
          self->onHandled(id, isHead, w);
        });
      });
    }
  }

  void onHandled(std::int32_t id, bool isHead, bufferedWriter& w) {
    --running;
    if (closed) return;
    h2stream* st = find(id);
    // A deferred answer comes through onCompleted; a handler that failed after deferring
    // answers 500 here, and its handle goes.
    if (st != nullptr && !w.deferred) {
      unhold(*st);
      respond(*st, w, isHead);
    }
    dispatch();
    flush();
  }

  // deferStream makes the handle of a stream whose handler defers (on the handler's thread).
  // The stream learns of it on the strand before any answer through it can arrive there.
  std::shared_ptr<heldAnswer> deferStream(std::int32_t id, bool isHead) {
    auto h = std::make_shared<heldAnswer>(
        [weak = std::weak_ptr<h2Conn>(self()), id, isHead](bufferedWriter&& answer) {
          auto c = weak.lock();
          if (!c) return;
          asio::post(c->executor, [c, id, isHead, a = std::move(answer)]() mutable {
            c->onCompleted(id, isHead, a);
          });
        });
    asio::post(executor, [self = self(), id, h] {
      h2stream* st = self->closed ? nullptr : self->find(id);
      if (st == nullptr) return h->Gone();  // reset by the client while the handler ran
      st->held = h;
      ++self->holding;
    });
    return h;
  }

  // onCompleted sends a deferred answer, if its stream still waits for it.
  void onCompleted(std::int32_t id, bool isHead, bufferedWriter& w) {
    if (closed) return;
    h2stream* st = find(id);
    if (st == nullptr || !st->held) return;
    st->held.reset();
    --holding;
    touch();
    respond(*st, w, isHead);
    flush();
  }

  // unhold tells the holder of a stream's deferred answer that the stream has gone.
  void unhold(h2stream& st) {
    if (!st.held) return;
    std::shared_ptr<heldAnswer> h = std::move(st.held);
    --holding;
    h->Gone();
  }

  void reject(h2stream& st, int status) {
    st.rejected = status;
    st.req = Request();
    st.lease.reset();
    bufferedWriter w;
    w.header.Set("Content-Type", "text/plain; charset=utf-8");
    w.header.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    (void)w.Write(fmt::format("{} {}", status, StatusText(status)));
    respond(st, w, false);
  }

  void respond(h2stream& st, bufferedWriter& w, bool isHead) {
    responseHead rh = prepareResponse(w, isHead);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(rh.fields.size() + 1);
    fields.emplace_back(":status", fmt::format("{:03d}", w.status));
    for (auto& [name, value] : rh.fields) {
      if (hopByHop(name)) continue;
      fields.emplace_back(lib::ToLowerASCII(name), std::move(value));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(field(name, value));

    st.body = isHead || !bodyAllowed(w.status) ? std::string() : std::move(w.body);
    st.shared = isHead || !bodyAllowed(w.status) ? nullptr : std::move(w.shared);
    st.sent = 0;
    if (!st.answering) {
      st.answering = true;
      ++answering;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = readBody;
    nghttp2_submit_response(session, st.id, nva.data(), nva.size(),
                            st.body.empty() && !st.shared ? nullptr : &provider);
  }

  // --- nghttp2 callbacks, all on the strand (inside mem_recv or mem_send)

  static h2Conn& of(void* user) { return *static_cast<h2Conn*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    h2Conn& c = of(user);
    auto st = std::make_unique<h2stream>();
    st->id = frame->hd.stream_id;
    st->due = std::chrono::steady_clock::now() + c.srv.options.headerTimeout;
    c.armDeadlines(st->due);
    c.streams[st->id] = std::move(st);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    h2Conn& c = of(user);
    h2stream* st = c.find(frame->hd.stream_id);
    if (st == nullptr || st->rejected) return 0;
    // The size rule of SETTINGS_MAX_HEADER_LIST_SIZE: name, value and 32 bytes per field.
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > c.srv.options.maxHeaderBytes) return 0;  // answered 431 at the end
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;      // trailers are dropped
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->req;
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.target = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (n.starts_with(':')) {
      // :scheme; nghttp2 has already refused unknown pseudo-header fields
    } else if (n == "cookie") {
      st->cookies.emplace_back(v);
    } else {
      if (n == "host") st->hostField = v;
      r.header.Add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    h2Conn& c = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    h2stream* st = c.find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.headersDone(*st, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c.requestDone(*st);
    return 0;
  }

  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    h2Conn& c = of(user);
    h2stream* st = c.find(id);
    if (st == nullptr || st->rejected) return 0;  // dropped; the window still moves on
    if (st->req.body.size() + len > c.srv.options.maxBodyBytes) {
      c.reject(*st, 413);
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    h2Conn& c = of(user);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    h2stream* st = c.find(frame->hd.stream_id);
    // The answer went before the request ended: the client may stop sending now.
    if (st != nullptr && st->rejected && !st->requestDone) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    // A handler still running for it finds no stream and its answer is dropped.
    h2Conn& c = of(user);
    if (h2stream* st = c.find(id); st != nullptr) {
      if (st->answering) {
        --c.answering;
        c.touch();
      }
      c.unhold(*st);
    }
    c.streams.erase(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<h2stream*>(source->ptr);
    const std::string_view body = st->shared ? std::string_view(*st->shared) : st->body;
    std::size_t n = std::min(length, body.size() - st->sent);
    std::memcpy(buf, body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Declared first, so that it goes last (see http1Conn).
  std::shared_ptr<admission> adm;
  serverState& srv;
  asio::any_io_executor executor;  // the connection's strand
  tlsStream stream;
  std::string remoteAddr;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<h2stream>> streams;
  std::deque<std::int32_t> ready;  // finished requests waiting for a handler
  std::uint32_t running = 0;       // handlers under way
  std::uint32_t holding = 0;       // streams whose deferred answer has not come yet
  std::uint32_t answering = 0;     // streams whose answer is being sent
  std::array<std::uint8_t, 16 * 1024> input{};
  std::string output;  // the frames being written
  bool writing = false;
  bool reading = false;
  bool finishing = false;     // the session is over; the connection ends
  bool shuttingDown = false;  // close_notify under way
  bool closed = false;
  asio::steady_timer idle;
  std::chrono::steady_clock::time_point lastActivity{};
  asio::steady_timer deadlines;  // the earliest due time of an unfinished request
  bool deadlineArmed = false;
  std::chrono::steady_clock::time_point deadlineAt{};
};

}  // namespace

void startH2(serverState& srv, tlsStream stream, std::string remoteAddr,
             std::shared_ptr<admission> adm) {
  auto c = std::make_shared<h2Conn>(srv, std::move(stream), std::move(remoteAddr), std::move(adm));
  if (srv.add(c)) c->start();
}

}  // namespace webutil
