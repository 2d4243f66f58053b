// HTTP/1.1 requests into the hub's whole handler stack, in process: the input's bytes go
// through the server's request parser and target decoding, then the App's router, wrappers and
// handlers answer into a Recorder, as the server would. The first input byte lends the request
// what a client cannot guess: bit 0 the cookie of a signed-in session (with bit 4: of a signed-out
// one), bit 1 that session's CSRF token as a form field, bit 2 a registered node's API key as basic
// authentication, bit 3 a node's key whose peer is not registered yet. "@N" in the target or body
// becomes the identifier of the network those peers belong to. Beyond not crashing:
//   - nothing in the stack throws: a thrown failure (logged as "Internal error serving ...",
//     "http: panic serving ..." or "http: exception serving ...") is a fault, while a 500 that
//     carries a handler's error text is an ordinary answer; so is a page that fails to render;
//   - the response head is one the server can write (no line breaks in fields).
#include <fuzzer/FuzzedDataProvider.h>

#include "lib/webutil/asio.hpp"  // before the other Boost headers

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "hub/app.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/encoding.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/webutil/buffered_writer.hpp"
#include "lib/webutil/server_conn.hpp"

namespace {

namespace http = boost::beast::http;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string basicAuth(std::string_view key) {
  const std::string userPassword = ":" + std::string(key);
  return "Basic " +
         lib::Base64Encode(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t*>(userPassword.data()), userPassword.size()));
}

struct hubFixture {
  hubFixture() {
    lib::SetLogSink([](std::string_view line) {
      if (line.find("Internal error serving") != std::string_view::npos ||
          line.find("panic serving") != std::string_view::npos ||
          line.find("exception serving") != std::string_view::npos ||
          line.find("Failed to render template") != std::string_view::npos) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::abort();
      }
    });
    auto a = hub::NewApp(hub::Config{.RootDir = dir.Path(), .Insecure = true});
    if (!a.ok()) std::abort();
    app = std::move(*a);
    auto pw = lib::ReadFile(dir.File("initial-password"));
    if (!pw.ok()) std::abort();
    password = *pw;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
    auto s = app->api->session_CreatePub();
    if (!s.ok()) std::abort();
    // Signing in replaces the session with a new one.
    auto in = app->api->Session_SignIn(*s, password);
    if (!in.ok()) std::abort();
    session = *in;

    ensure();
  }

  // ensure brings back what earlier inputs may have removed: the signed-in session (lost when
  // its password was changed), the network and its two peers (deleted through the forms).
  // Failures leave the fixture as it is; inputs then meet a hub without them.
  void ensure() {
    auto s = app->api->Session_Get(session.SessionID);
    if (!s.ok() || s->SessionID != session.SessionID || !s->SignedIn) {
      auto fresh = app->api->session_CreatePub();
      if (fresh.ok()) {
        if (auto in = app->api->Session_SignIn(*fresh, password); in.ok()) session = *in;
      }
    }
    // Session_Get gives a new session when the old one is gone.
    if (auto out = app->api->Session_Get(signedOut.SessionID); out.ok()) signedOut = *out;
    if (!app->api->Network_Get(net.NetworkID).ok()) {
      for (int i = 0; i < 8; ++i) {
        ++generation;
        db::Network n{.Name = "lab" + std::to_string(generation),
                      .Network = {10, 200, static_cast<std::uint8_t>(generation), 0}};
        if (!app->api->Network_Create(n)) {
          net = n;
          break;
        }
      }
    }
    const auto peerAt = [&](std::uint8_t ip, std::string& key) {
      if (auto p = app->api->Peer_Get(net.NetworkID, ip); p.ok()) {
        key = p->APIKey;
        return;
      }
      ++generation;
      db::Peer p{.NetworkID = net.NetworkID,
                 .PeerIP = ip,
                 .Name = "p" + std::to_string(generation),
                 .Port = 456};
      if (!app->api->Peer_CreateNew(p)) key = p.APIKey;
    };
    peerAt(1, registeredKey);
    peerAt(2, freshKey);
    networkID = std::to_string(net.NetworkID);
  }

  basetest::TempDir dir{"hubfuzz"};
  std::unique_ptr<hub::App> app;
  std::string password;
  db::Session session;    // signed in
  db::Session signedOut;  // not signed in
  db::Network net;
  std::string networkID;  // net's identifier in decimal
  int generation = 0;     // numbers the records ensure makes
  std::string registeredKey, freshKey;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hubFixture fixture;
  hubFixture* hub = &fixture;
  static const webutil::Handler handler = hub->app->mux.AsHandler();
  static unsigned inputs = 0;
  if (++inputs % 256 == 0) hub->ensure();
  if (size == 0) return 0;
  const std::uint8_t lend = data[0];

  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data + 1, size - 1), ec);
  if (ec && ec != http::error::need_more) return 0;
  if (!parser.is_header_done()) return 0;
  if (parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked()) return 0;
  if (!parser.is_done()) parser.put_eof(ec);  // the body ends where the input does
  if (ec) return 0;
  auto& req = parser.get();

  webutil::Request r;
  r.method = std::string(sv(req.method_string()));
  r.target = std::string(sv(req.target()));
  if (!webutil::parseTarget(r)) return 0;
  if (req.version() != 10 && req.version() != 11) return 0;
  r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.remoteAddr = "192.0.2.1:40000";
  r.host = std::string(sv(req[http::field::host]));
  for (const auto& f : req) r.header.Add(sv(f.name_string()), sv(f.value()));
  r.body = std::move(req.body());
  // "@N" stands for the fixture's network identifier, which is random.
  for (std::string* text : {&r.target, &r.rawQuery, &r.body}) {
    for (std::size_t at = text->find("@N"); at != std::string::npos; at = text->find("@N", at)) {
      text->replace(at, 2, hub->networkID);
      at += hub->networkID.size();
    }
  }
  // Signing the fixture's session out would end every later signed-in input early.
  if ((lend & 17) == 1 && r.method == "POST" && r.path == "/admin/sign-out/") return 0;
  const db::Session& lent = lend & 16 ? hub->signedOut : hub->session;
  if (lend & 1) r.header.Add("Cookie", std::string(hub::sessionCookie) + "=" + lent.SessionID);
  if (lend & 2) r.body += (r.body.empty() ? "CSRF=" : "&CSRF=") + lent.CSRF;
  if (lend & 4) r.header.Set("Authorization", basicAuth(hub->registeredKey));
  if (lend & 8) r.header.Set("Authorization", basicAuth(hub->freshKey));

  webutil::bufferedWriter w;
  webutil::runHandler(handler, w, r);
  const webutil::responseHead head = webutil::prepareResponse(w, r.method == "HEAD");
  for (const auto& [name, value] : head.fields) {
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
