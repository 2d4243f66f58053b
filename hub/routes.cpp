// The route table, the session and peer wrappers that every route but the static files runs
// inside, and the response helpers of the handlers.
#include "hub/app.hpp"

#include <sodium.h>

#include <exception>
#include <functional>

#include "embedded/hubStatic.hpp"
#include "hub/errors.hpp"
#include "lib/base/log.hpp"
#include "lib/base/panic.hpp"
#include "lib/base/quote.hpp"
#include "lib/webutil/logging.hpp"
#include "lib/webutil/static_files.hpp"

namespace hub {
namespace {

// trackingWriter passes everything to the writer it wraps and notes whether the handler began
// its answer, so that a failure thrown afterwards does not add a second one.
class trackingWriter final : public webutil::ResponseWriter {
 public:
  explicit trackingWriter(webutil::ResponseWriter& w) : inner(w) {}
  webutil::Header& Headers() override { return inner.Headers(); }
  void WriteHeader(int status) override {
    started = true;
    inner.WriteHeader(status);
  }
  std::size_t Write(std::string_view data) override {
    started = true;
    return inner.Write(data);
  }
  std::size_t WriteShared(const std::shared_ptr<const std::string>& data) override {
    started = true;
    return inner.WriteShared(data);
  }
  // A deferred answer is the handler's: a failure after it adds none here.
  std::shared_ptr<webutil::Deferred> Defer() override {
    auto d = inner.Defer();
    if (d) started = true;
    return d;
  }

  bool started = false;

 private:
  webutil::ResponseWriter& inner;
};

// guarded runs serve with a tracking writer. A broken invariant thrown by the handler (an update
// that hit several rows, an unreadable settings row) ends this request alone: it is logged and
// answered 500 "Internal error" unless the answer had begun. The path is the client's text and is
// logged quoted, so that a line break in it cannot forge further log lines.
void guarded(webutil::ResponseWriter& w, const webutil::Request& r,
             const std::function<void(webutil::ResponseWriter&)>& serve) {
  trackingWriter tw(w);
  std::string failure;
  try {
    serve(tw);
    return;
  } catch (const lib::Panic& p) {
    failure = p.error().Text();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lib::Logf("Internal error serving {} {}: {}", r.method, lib::Quote(r.path), failure);
  if (!tw.started) webutil::PlainError(w, "Internal error", 500);
}

// firstValue returns the first value of a form field, or the empty text.
std::string_view firstValue(const webutil::Form& form, std::string_view name) {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

// csrfMatches compares the form's token with the session's in constant time, so that the time
// of a refusal tells nothing about how much of a guessed token was right.
bool csrfMatches(std::string_view got, std::string_view want) {
  if (want.empty() || got.size() != want.size()) return false;
  return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

// headerWriter adds the headers that every answer of the hub carries, as the answer begins (or
// when the handler ends without one): nosniff, so that no browser reads an answer as another
// type than it is sent as; for HTTPS, Strict-Transport-Security, so that a browser that has
// been here once never comes back over plain HTTP; and for pages (HTML, or a type still to be
// sniffed), a policy that keeps them out of other sites' frames and loads nothing but the
// hub's own files.
class headerWriter final : public webutil::ResponseWriter {
 public:
  headerWriter(webutil::ResponseWriter& w, bool overTLS) : inner(w), https(overTLS) {}
  webutil::Header& Headers() override { return inner.Headers(); }
  void WriteHeader(int status) override {
    begin();
    inner.WriteHeader(status);
  }
  std::size_t Write(std::string_view data) override {
    begin();
    return inner.Write(data);
  }
  std::size_t WriteShared(const std::shared_ptr<const std::string>& data) override {
    begin();
    return inner.WriteShared(data);
  }
  // A deferred answer gets the same headers when it comes.
  std::shared_ptr<webutil::Deferred> Defer() override {
    auto d = webutil::DeferThrough(inner.Defer(),
                                   [https = https](webutil::ResponseWriter& w, const auto& fn) {
                                     headerWriter late(w, https);
                                     fn(late);
                                     late.begin();
                                   });
    if (d) deferred = true;
    return d;
  }

  void begin() {
    if (begun || deferred) return;
    begun = true;
    webutil::Header& h = inner.Headers();
    h.Set("X-Content-Type-Options", "nosniff");
    if (https) h.Set("Strict-Transport-Security", hstsPolicy);
    const std::string type = h.Get("Content-Type");
    if (type.empty() || type.starts_with("text/html")) {
      h.Set("X-Frame-Options", "DENY");
      h.Set("Content-Security-Policy", pagePolicy);
    }
  }

 private:
  webutil::ResponseWriter& inner;
  bool https;
  bool begun = false;
  bool deferred = false;  // the answer comes later, through its own headerWriter
};

// signInGuard runs fn only for a session whose sign-in state is signedIn; any other browser is
// sent to "/".
handlerFunc signInGuard(bool signedIn, handlerFunc fn) {
  return [signedIn, fn = std::move(fn)](db::Session& s, webutil::ResponseWriter& w,
                                        webutil::Request& r) -> lib::Error {
    if (s.SignedIn != signedIn) {
      App::redirect(w, r, "/");
      return {};
    }
    return fn(s, w, r);
  };
}

}  // namespace

void App::registerRoutes() {
  // Static files are not logged and need no session.
  mux.Handle("GET /static/", webutil::FileServer(embedded::hubStatic()));

  auto page = [this](lib::Error (App::*fn)(db::Session&, webutil::ResponseWriter&,
                                           webutil::Request&)) -> handlerFunc {
    return std::bind_front(fn, this);
  };
  auto node = [this](lib::Error (App::*fn)(db::Peer&, webutil::ResponseWriter&,
                                           webutil::Request&)) -> peerHandlerFunc {
    return std::bind_front(fn, this);
  };

  handlePub("GET /", page(&App::_root));
  handleNotSignedIn("GET /sign-in/", page(&App::_signin));
  handleNotSignedIn("POST /sign-in/", page(&App::_signinSubmit));
  handleSignedIn("GET /admin/sign-out/", page(&App::_adminSignOut));
  handleSignedIn("POST /admin/sign-out/", page(&App::_adminSignOutSubmit));
  handleSignedIn("GET /admin/network/list/", page(&App::_adminNetworkList));
  handleSignedIn("GET /admin/network/create/", page(&App::_adminNetworkCreate));
  handleSignedIn("POST /admin/network/create/", page(&App::_adminNetworkCreateSubmit));
  handleSignedIn("GET /admin/network/delete/", page(&App::_adminNetworkDelete));
  handleSignedIn("POST /admin/network/delete/", page(&App::_adminNetworkDeleteSubmit));
  handleSignedIn("GET /admin/network/view/", page(&App::_adminNetworkView));
  handleSignedIn("GET /admin/network/hosts/", page(&App::_adminNetworkHosts));
  handleSignedIn("GET /admin/peer/create/", page(&App::_adminPeerCreate));
  handleSignedIn("POST /admin/peer/create/", page(&App::_adminPeerCreateSubmit));
  handleSignedIn("GET /admin/peer/view/", page(&App::_adminPeerView));
  handleSignedIn("GET /admin/peer/edit/", page(&App::_adminPeerEdit));
  handleSignedIn("POST /admin/peer/edit/", page(&App::_adminPeerEditSubmit));
  handleSignedIn("GET /admin/peer/delete/", page(&App::_adminPeerDelete));
  handleSignedIn("POST /admin/peer/delete/", page(&App::_adminPeerDeleteSubmit));
  handleSignedIn("GET /admin/peer/reset-registration/", page(&App::_adminPeerResetRegistration));
  handleSignedIn("POST /admin/peer/reset-registration/",
                 page(&App::_adminPeerResetRegistrationSubmit));
  handleSignedIn("GET /admin/peer/new-api-key/", page(&App::_adminPeerNewAPIKey));
  handleSignedIn("POST /admin/peer/new-api-key/", page(&App::_adminPeerNewAPIKeySubmit));
  handleSignedIn("GET /admin/password/edit/", page(&App::_adminPasswordEdit));
  handleSignedIn("POST /admin/password/edit/", page(&App::_adminPasswordSubmit));

  handlePeer("POST /peer/init/", node(&App::_peerInit));
  handlePeer("GET /peer/fetch-state/", node(&App::_peerFetchState));
  handlePeer("POST /peer/report/", node(&App::_peerReport));
}

webutil::Handler App::Handler(bool https) const {
  return [this, https](webutil::ResponseWriter& w, webutil::Request& r) {
    headerWriter hw(w, https);
    mux.ServeHTTP(hw, r);
    hw.begin();
  };
}

void App::handlePub(std::string_view pattern, handlerFunc fn) {
  mux.Handle(pattern, webutil::WithLogging(sessionWrapper(std::move(fn))));
}

void App::handleSignedIn(std::string_view pattern, handlerFunc fn) {
  handlePub(pattern, signInGuard(true, std::move(fn)));
}

void App::handleNotSignedIn(std::string_view pattern, handlerFunc fn) {
  handlePub(pattern, signInGuard(false, std::move(fn)));
}

void App::handlePeer(std::string_view pattern, peerHandlerFunc fn) {
  mux.Handle(pattern, webutil::WithLogging(peerWrapper(std::move(fn))));
}

webutil::Handler App::sessionWrapper(handlerFunc fn) {
  return [this, fn = std::move(fn)](webutil::ResponseWriter& w, webutil::Request& r) {
    guarded(w, r, [&](webutil::ResponseWriter& tw) {
      // Pages hold the session's token and the administrator's data: no cache keeps them.
      tw.Headers().Set("Cache-Control", "no-store");
      const std::string cookie = getCookie(r, sessionCookie);
      // A new session counts against its client's share, so a flood of cookie-less requests
      // pushes out its own sessions only.
      lib::Result<db::Session> s = api->Session_Get(cookie, clientKey(r.remoteAddr));
      if (!s.ok()) {
        lib::Logf("Failed to get session: {}", s.error());
        webutil::PlainError(tw, "Internal error", 500);
        return;
      }
      // A new session's cookie goes out before the CSRF check, so that a refused POST still
      // leaves the browser with a session whose token its next form will carry.
      if (s->SessionID != cookie) setCookie(tw, sessionCookie, s->SessionID);
      // The administrator's connection is not one of a flood's.
      if (s->SignedIn) webutil::MarkTrusted(r);

      if (lib::Error err = webutil::ParseForm(r, webutil::FormBodies::urlEncodedOrMultipart)) {
        webutil::PlainError(tw, err.Text(), 400);
        return;
      }
      if (r.method == "POST" && !csrfMatches(firstValue(r.form, "CSRF"), s->CSRF)) {
        lib::Logf("CSRF mismatch: {} {} from {}", r.method, lib::Quote(r.path), r.remoteAddr);
        webutil::PlainError(tw, "CSRF mismatch", 400);
        return;
      }
      if (lib::Error err = fn(*s, tw, r)) webutil::PlainError(tw, err.Text(), 500);
    });
  };
}

webutil::Handler App::peerWrapper(peerHandlerFunc fn) {
  return [this, fn = std::move(fn)](webutil::ResponseWriter& w, webutil::Request& r) {
    guarded(w, r, [&](webutil::ResponseWriter& tw) {
      // The user name is ignored; the password is the peer's API key.
      auto creds = webutil::BasicAuth(r);
      if (!creds || creds->second.empty()) {
        webutil::PlainError(tw, "Not authorized", 401);
        return;
      }
      lib::Result<db::Peer> p = api->Peer_GetByAPIKey(creds->second);
      if (!p.ok()) {
        webutil::PlainError(tw, "Not authorized", 401);
        return;
      }
      // A node's connection counts no more against its address: many nodes may share one.
      webutil::MarkTrusted(r);
      // What the pages show of the node: a lock and a map update, never a database write.
      presence.Seen(peerKey{p->NetworkID, p->PeerIP}, r.remoteAddr, r.header.Get("User-Agent"));
      if (lib::Error err = webutil::ParseForm(r, webutil::FormBodies::urlEncoded)) {
        webutil::PlainError(tw, err.Text(), 400);
        return;
      }
      if (lib::Error err = fn(*p, tw, r)) webutil::PlainError(tw, err.Text(), 500);
    });
  };
}

std::string App::getCookie(const webutil::Request& r, std::string_view name) {
  return webutil::CookieValue(r, name);
}

void App::setCookie(webutil::ResponseWriter& w, std::string_view name,
                    std::string_view value) const {
  webutil::Cookie c;
  c.name = name;
  c.value = value;
  c.path = "/";
  c.maxAge = sessionCookieMaxAge;
  c.httpOnly = true;
  c.secure = !insecure;
  c.sameSite = "Strict";
  webutil::SetCookie(w, c);
}

void App::deleteCookie(webutil::ResponseWriter& w, std::string_view name) {
  webutil::Cookie c;
  c.name = name;
  c.path = "/";
  c.expires = 0;  // the Unix epoch
  webutil::SetCookie(w, c);
}

lib::Error App::render(std::string_view name, webutil::ResponseWriter& w,
                       const tmpl::Value& data) const {
  auto it = tmpl.find(name);
  if (it == tmpl.end()) {
    lib::Logf("Template not found: {}", name);
    return ErrTemplateNotFound;
  }
  std::string out;
  lib::Error err = it->second.Execute(out, data);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(out);
  if (err) lib::Logf("Failed to render template {}: {}", name, err);
  return {};
}

void App::redirect(webutil::ResponseWriter& w, const webutil::Request& r, std::string_view url,
                   std::initializer_list<std::int64_t> args) {
  std::string target;
  const std::int64_t* next = args.begin();
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url.compare(i, 2, "%d") == 0 && next != args.end()) {
      target += std::to_string(*next++);
      ++i;
      continue;
    }
    target += url[i];
  }
  webutil::Redirect(w, r, target, 303);
}

void App::sendJSON(webutil::ResponseWriter& w, std::string_view doc) {
  w.Headers().Set("Content-Type", "application/json");
  // Two writes, so that a large document is not copied once more to append the newline.
  const std::size_t n = w.Write(doc) + w.Write("\n");
  if (n != doc.size() + 1) {
    lib::Logf("Failed to send JSON: wrote {} of {} bytes", n, doc.size() + 1);
  }
}

}  // namespace hub
