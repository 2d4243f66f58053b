// Test certificates, the static certificate source, and the blocking TLS and HTTP/2 clients.
#include "lib/webutil/webtest/tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "lib/acme/certified_key.hpp"
#include "lib/acme/ossl.hpp"
#include "lib/base/log.hpp"

namespace webtest {

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// newCert makes a certificate for key, signed by signer (itself when signerCert is null).
X509* newCert(EVP_PKEY* key, std::string_view cn, long serial, bool ca, X509* signerCert,
              EVP_PKEY* signerKey, std::string_view dnsName, std::chrono::seconds validity) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that may carry the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity starts an hour ago, so a small clock difference does not make the certificate "not
  // yet valid". The end is counted from now, so a negative validity gives a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(validity.count()));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(std::string(cn).c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, signerCert ? X509_get_subject_name(signerCert) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signerCert ? signerCert : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    // Clients match the host name against this field, not the CN, once a DNS entry is present.
    add(NID_subject_alt_name, fmt::format("DNS:{}", dnsName));
  }
  // The signature covers everything set above, so it has to come last; a later change to x would
  // invalidate it.
  X509_sign(x, signerKey, EVP_sha256());
  return x;
}

std::string pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure is not
// blamed on a stale entry. An empty queue is worded as "connection closed".
lib::Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return lib::Errorf("{}: {}", what, e ? buf : "connection closed");
}

}  // namespace

// Builds a two-step chain: the root signs itself and the intermediate, and the intermediate signs
// the leaves in Issue. Every certificate takes the next serial, so no two from one TestCA share a
// number.
TestCA::TestCA() {
  rootKey = newKey();
  root = newCert(rootKey, "zarn test root", serial++, true, nullptr, rootKey, "",
                 std::chrono::hours(48));
  interKey = newKey();
  inter = newCert(interKey, "zarn test intermediate", serial++, true, root, rootKey, "",
                  std::chrono::hours(48));
}

TestCA::~TestCA() {
  X509_free(inter);
  EVP_PKEY_free(interKey);
  X509_free(root);
  EVP_PKEY_free(rootKey);
}

std::shared_ptr<const acme::certifiedKey> TestCA::Issue(std::string_view name,
                                                        std::chrono::seconds validity) {
  acme::pkeyPtr key(newKey());
  acme::x509Ptr leaf(newCert(key.get(), name, serial++, false, inter, interKey, name, validity));
  // The chain carries the intermediate but not the root; a client that verifies needs the root
  // from RootPEM.
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The chain gets its own reference to the intermediate, because the destructor of TestCA
  // releases the one held in inter.
  X509_up_ref(inter);
  sk_X509_push(chain, inter);
  auto ck = acme::newCertifiedKey(std::move(leaf), chain, std::move(key));  // takes the chain
  if (!ck.ok()) return nullptr;
  return *ck;
}

std::string TestCA::RootPEM() const { return pem(root); }

void StaticSource::SetCertificate(std::shared_ptr<const acme::certifiedKey> ck) {
  std::lock_guard lock(mu);
  cert = std::move(ck);
}

void StaticSource::SetChallenge(std::shared_ptr<const acme::certifiedKey> ck) {
  std::lock_guard lock(mu);
  challenge = std::move(ck);
}

// Returns the one stored certificate whatever name is asked for, or null before SetCertificate.
// The request is logged with a prefix, so "cert:a.test" and "challenge:a.test" tell the two kinds
// of lookup apart in Asked.
std::shared_ptr<const acme::certifiedKey> StaticSource::Certificate(std::string_view serverName) {
  std::lock_guard lock(mu);
  asked.push_back("cert:" + std::string(serverName));
  return cert;
}

std::shared_ptr<const acme::certifiedKey> StaticSource::ChallengeCertificate(
    std::string_view serverName) {
  std::lock_guard lock(mu);
  asked.push_back("challenge:" + std::string(serverName));
  return challenge;
}

std::vector<std::string> StaticSource::Asked() const {
  std::lock_guard lock(mu);
  return asked;
}

TLSServer::TLSServer(webutil::Handler h, webutil::ServerOptions opts, std::string host) {
  // The certificate is in place before the server listens, so the first handshake already finds
  // it.
  source.SetCertificate(ca.Issue(host));
  if (opts.threads == 0) opts.threads = 4;
  auto srv = webutil::HTTPServer::ListenTLS("127.0.0.1:0", std::move(h), source, host, opts);
  if (!srv.ok()) {
    // A constructor has no result to carry the error, so a failed listen ends the test program.
    lib::Logf("TLSServer: {}", srv.error().Text());
    std::abort();
  }
  server = std::move(*srv);
  // The thread holds a bare pointer to the server. It stays valid because the destructor joins the
  // thread before the members are destroyed.
  serving = std::thread([s = server.get()] {
    if (lib::Error err = s->Serve()) lib::Logf("TLSServer: {}", err.Text());
  });
}

TLSServer::~TLSServer() {
  // Shutdown has to come before the join, which would otherwise wait for a Serve that nothing has
  // told to stop.
  server->Shutdown();
  serving.join();
}

lib::Result<std::unique_ptr<TLSClient>> TLSClient::Dial(std::uint16_t port,
                                                        std::string_view serverName,
                                                        const std::vector<std::string>& alpn,
                                                        std::string_view rootPEM) {
  // From here c owns the descriptor and the OpenSSL objects, so each early return releases what
  // exists so far through the destructor.
  std::unique_ptr<TLSClient> c(new TLSClient());
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return lib::Errorf("socket: {}", std::strerror(errno));
  timeval tv{.tv_sec = 15, .tv_usec = 0};  // no test waits longer for the server
  ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return lib::Errorf("connect: {}", std::strerror(errno));
  }
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (!rootPEM.empty()) {
    acme::bioPtr b = acme::memBIO(rootPEM);
    X509* root = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    // The store takes its own reference, so the parsed root is freed right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c->ctx), root);
    X509_free(root);
    // Verification is turned on by passing a root. Without one the client accepts whatever chain
    // the server shows, and the host name is not checked either.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
  }
  c->ssl = SSL_new(c->ctx);
  SSL_set_fd(c->ssl, c->fd);
  std::string name(serverName);
  if (!name.empty()) {
    // Sends the name as SNI; an empty serverName sends none.
    SSL_ctrl(c->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data());
    if (!rootPEM.empty()) SSL_set1_host(c->ssl, name.c_str());
  }
  if (!alpn.empty()) {
    std::string wire;
    // ALPN wants each name preceded by its length in one byte: {"h2", "http/1.1"} becomes 2, "h2",
    // 8, "http/1.1", 12 bytes in all. A name can therefore have at most 255 bytes.
    for (const std::string& p : alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(c->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned int>(wire.size()));
  }
  if (SSL_connect(c->ssl) != 1) {
    long v = SSL_get_verify_result(c->ssl);
    if (v != X509_V_OK) {
      // The verify reason goes into the message, and the queue is emptied so that a later sslError
      // does not report this failure.
      ERR_clear_error();
      return lib::Errorf("handshake: certificate verify failed: {}",
                         X509_verify_cert_error_string(v));
    }
    return sslError("handshake");
  }
  return c;
}

TLSClient::~TLSClient() {
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
  if (fd >= 0) ::close(fd);
}

std::string TLSClient::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  // p points into memory of the SSL object, so the name is copied. When no protocol was agreed, n
  // is 0 and the result is empty.
  SSL_get0_alpn_selected(ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<std::string> TLSClient::PeerNames() const {
  std::vector<std::string> out;
  // The chain is borrowed from the connection and must not be freed. On the client side it starts
  // with the leaf, so a server using a TestCA certificate gives the leaf's name and then "zarn
  // test intermediate".
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)), NID_commonName, cn,
                              sizeof(cn));
    out.emplace_back(cn);
  }
  return out;
}

std::string TLSClient::PeerSerial() const {
  // This call adds a reference, unlike the chain above, so the leaf is freed below. The serial
  // comes out as upper-case hex with two digits a byte: 10 reads "0A".
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(leaf), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(leaf);
  return out;
}

lib::Error TLSClient::Write(std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so the data goes in pieces of at most 1 MiB: 2.5 MiB takes
    // three calls.
    int n =
        SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (n <= 0) return sslError("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns what one SSL_read gives, which may be fewer than n bytes. An empty text means that the
// server has closed, and the loops built on Read end on it.
lib::Result<std::string> TLSClient::Read(std::size_t n) {
  std::string buf(n, '\0');
  int got = SSL_read(ssl, buf.data(), static_cast<int>(n));
  if (got <= 0) {
    int err = SSL_get_error(ssl, got);
    if (err == SSL_ERROR_ZERO_RETURN) return std::string();
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return lib::Error::New("read: timed out");
      return std::string();  // closed without close_notify
    }
    return sslError("read");
  }
  buf.resize(static_cast<std::size_t>(got));
  return buf;
}

void TLSClient::SetReadTimeout(std::chrono::milliseconds d) {
  // 1500 ms becomes 1 s and 500000 µs. A duration of zero would switch the timeout off and let
  // reads block without limit.
  timeval tv{.tv_sec = static_cast<time_t>(d.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

lib::Result<std::string> TLSClient::ReadUntilClose() {
  std::string all;
  for (;;) {
    auto part = Read();
    // An error, such as a read that runs into the timeout, discards the text collected so far.
    if (!part.ok()) return part.error();
    if (part->empty()) return all;
    all += *part;
  }
}

// --- HTTP/2

namespace {

// exchange is the state of one H2Client::Do: the responses by stream id.
// bodyProgress is a request body and how much of it has gone.
struct bodyProgress {
  // Borrowed from the caller's H2Request, which has to outlive the sending of the body.
  const std::string* body;
  std::size_t sent = 0;
};

// byStream points into the result vector of Do. open counts the streams submitted but not yet
// closed, and pump returns when it reaches 0.
struct exchange {
  std::map<std::int32_t, H2Response*> byStream;
  std::vector<std::unique_ptr<bodyProgress>> bodies;  // stable: nghttp2 holds pointers to them
  std::size_t open = 0;
};

}  // namespace

// The user pointer of every nghttp2 callback, kept for the whole session. ex is set while a Do
// runs and null otherwise, so callbacks outside one skip the responses. The other two point at
// fields of H2Client, so a GOAWAY is recorded at any time.
struct h2ClientState {
  exchange* ex = nullptr;
  bool* goAway = nullptr;
  std::uint32_t* goAwayCode = nullptr;
};

namespace {

using clientState = h2ClientState;

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  auto* cs = static_cast<clientState*>(user);
  if (cs->ex == nullptr) return 0;
  auto it = cs->ex->byStream.find(frame->hd.stream_id);
  if (it == cs->ex->byStream.end()) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Each header block of a stream comes through here, so an interim 103 followed by 200 leaves
  // status at 200, and trailers join the other fields.
  if (n == ":status") {
    it->second->status = std::atoi(std::string(v).c_str());
  } else {
    it->second->headers.Add(n, v);
  }
  return 0;
}

int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t len, void* user) {
  auto* cs = static_cast<clientState*>(user);
  if (cs->ex == nullptr) return 0;
  auto it = cs->ex->byStream.find(id);
  if (it != cs->ex->byStream.end())
    it->second->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* cs = static_cast<clientState*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    *cs->goAway = true;
    *cs->goAwayCode = frame->goaway.error_code;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM && cs->ex != nullptr) {
    auto it = cs->ex->byStream.find(frame->hd.stream_id);
    if (it != cs->ex->byStream.end()) {
      // open is left alone here, because nghttp2 also reports the closing of a reset stream to
      // onStreamClose.
      it->second->reset = true;
      it->second->resetCode = frame->rst_stream.error_code;
    }
  }
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* cs = static_cast<clientState*>(user);
  // The lookup keeps a stream from outside this exchange, such as one left by an earlier Do that
  // failed, from lowering the count.
  if (cs->ex != nullptr && cs->ex->byStream.count(id) > 0) --cs->ex->open;
  return 0;
}

ssize_t readRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                        std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* b = static_cast<bodyProgress*>(source->ptr);
  // With room for 16384 bytes, a body of 20000 goes out as 16384 and then 3616. The end flag is
  // set together with the last bytes, so no extra empty call is needed.
  std::size_t n = std::min(length, b->body->size() - b->sent);
  std::memcpy(buf, b->body->data() + b->sent, n);
  b->sent += n;
  if (b->sent == b->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

lib::Result<std::unique_ptr<H2Client>> H2Client::Connect(std::uint16_t port,
                                                         std::string_view serverName,
                                                         std::string_view rootPEM) {
  auto tls = TLSClient::Dial(port, serverName, {"h2"}, rootPEM);
  if (!tls.ok()) return tls.error();
  if ((*tls)->ALPN() != "h2") return lib::Errorf("server chose {:?}, not h2", (*tls)->ALPN());
  std::unique_ptr<H2Client> c(new H2Client());
  c->tls = std::move(*tls);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  // The H2Client is on the heap, so these field addresses stay valid when its unique_ptr is moved
  // to the caller.
  c->state = std::make_unique<h2ClientState>(h2ClientState{nullptr, &c->goAway, &c->goAwayCode});
  nghttp2_session_client_new(&c->session, cbs, c->state.get());
  // The session has copied the callbacks, so the table can go.
  nghttp2_session_callbacks_del(cbs);
  // This queues SETTINGS without sending it. The preface and this frame leave with the first
  // flushQueued.
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  return c;
}

// The session goes first, while the state its callbacks use still exists; the members are
// destroyed after this body.
H2Client::~H2Client() { nghttp2_session_del(session); }

std::uint32_t H2Client::ServerMaxConcurrentStreams() const {
  // Connect reads no frames, so until a later call has read the server's SETTINGS this is
  // nghttp2's initial value.
  return nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

lib::Error H2Client::flushQueued() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // data belongs to the session and is valid until the next call, so each piece is written
    // before asking for another. Zero means that nothing is left to send.
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return lib::Errorf("nghttp2 send: {}", nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) return {};
    if (auto err = tls->Write({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)})) {
      return err;
    }
  }
}

// Drives the session until every stream of the exchange has closed. Needs cs->ex to be set.
lib::Error H2Client::pump() {
  clientState* cs = state.get();
  for (;;) {
    // Flushing comes before each read, because received frames can queue replies such as a
    // SETTINGS acknowledgement, and a window update can release more of a request body. The server
    // might otherwise wait for us while we wait for it.
    if (lib::Error err = flushQueued()) return err;
    if (cs->ex->open == 0) return {};
    auto in = tls->Read();
    if (!in.ok()) return in.error();
    if (in->empty()) return lib::Error::New("connection closed by the server");
    ssize_t rv = nghttp2_session_mem_recv(
        session, reinterpret_cast<const std::uint8_t*>(in->data()), in->size());
    if (rv < 0) return lib::Errorf("nghttp2 recv: {}", nghttp2_strerror(static_cast<int>(rv)));
  }
}

// Submits all requests before any is sent, so they share the connection as concurrent streams.
// Responses come back in the order of the requests, whichever finishes first.
lib::Result<std::vector<H2Response>> H2Client::Do(const std::vector<H2Request>& requests,
                                                  std::string_view authority) {
  clientState* cs = state.get();
  // Sized once and not grown, since byStream keeps pointers to its elements.
  std::vector<H2Response> out(requests.size());
  exchange ex;
  cs->ex = &ex;
  std::string auth(authority);
  const std::string scheme = "https";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const H2Request& r = requests[i];
    // HTTP/2 requires the pseudo-fields before all ordinary fields, so the caller's headers are
    // appended after them.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", r.method}, {":scheme", scheme}, {":authority", auth}, {":path", r.path}};
    for (const auto& h : r.headers) fields.push_back(h);
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      // Without the no-copy flags nghttp2 copies names and values on submit, so fields may end
      // with this loop round. The casts satisfy the C type; nothing is written through them.
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    std::int32_t id;
    if (r.body.empty()) {
      id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    } else {
      ex.bodies.push_back(std::make_unique<bodyProgress>(bodyProgress{&r.body}));
      prd.source.ptr = ex.bodies.back().get();
      prd.read_callback = readRequestBody;
      id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &prd, nullptr);
    }
    if (id < 0) {
      cs->ex = nullptr;
      return lib::Errorf("submit: {}", nghttp2_strerror(id));
    }
    // Client streams have odd ids, so the first two requests on a new connection get 1 and 3.
    ex.byStream[id] = &out[i];
    ++ex.open;
  }
  lib::Error err = pump();
  // ex lives in this call's frame, so the callbacks must not find it after the return.
  cs->ex = nullptr;
  if (err) return err;
  return out;
}

lib::Error H2Client::SendRawAndDrain(std::string_view bytes) {
  // What the session has queued (the preface and SETTINGS) goes first, then the raw bytes.
  if (lib::Error err = flushQueued()) return err;
  if (auto err = tls->Write(bytes)) return err;
  // Reads until the server closes. Input still goes through the session, so that onFrameRecv can
  // note a GOAWAY, but the replies it queues are not sent.
  for (;;) {
    auto in = tls->Read();
    if (!in.ok()) return in.error();
    if (in->empty()) return {};
    (void)nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(in->data()),
                                   in->size());
  }
}

// Sends one byte per interval and returns how many were written before the server was seen to
// close. If the write at index 5 fails the result is 5; if the close shows up after that byte it
// is 6.
lib::Result<std::size_t> H2Client::TrickleUntilClosed(std::string_view bytes,
                                                      std::chrono::milliseconds every) {
  if (lib::Error err = flushQueued()) return err;
  // The interval doubles as the read timeout, so waiting for input also paces the writing.
  tls->SetReadTimeout(every);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (tls->Write(bytes.substr(i, 1))) return i;  // the server has gone
    auto deadline = std::chrono::steady_clock::now() + every;
    // A read that brings data returns early, so reading goes on until the interval is over. One
    // begun just before the deadline can still stretch the gap to nearly twice the interval.
    while (std::chrono::steady_clock::now() < deadline) {
      auto in = tls->Read();
      if (!in.ok()) break;  // timed out: the next byte
      if (in->empty()) return i + 1;
      (void)nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(in->data()),
                                     in->size());
    }
  }
  // All bytes are out, so the longer timeout of Dial returns for the final wait. The empty text
  // sends nothing more and just drains until the close.
  tls->SetReadTimeout(std::chrono::seconds(15));
  if (auto err = SendRawAndDrain("")) return err;
  return bytes.size();
}

}  // namespace webtest
