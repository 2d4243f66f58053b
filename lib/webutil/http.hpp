// The hub's HTTP vocabulary, independent of the transport: a request as the handlers see it, the
// response writer they answer through, header maps, form values, cookies, basic authentication
// and the small standard answers (plain-text errors, redirects). The HTTP/1.1 server and the
// HTTP/2 sessions both speak to handlers only through these types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace webutil {

// Header is an ordered list of fields whose names compare case-insensitively. Set and Add keep
// the name as given; the transport writes names as they were set.
class Header {
 public:
  // Get returns the first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields; }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// Form maps a field name to its values in arrival order.
using Form = std::map<std::string, std::vector<std::string>, std::less<>>;

// Connection is the connection that a request came on, as its handler may address it.
class Connection {
 public:
  // MarkTrusted tells the server that the client has shown credentials (a signed-in session, a
  // node's API key): the connection then no longer counts against its address's limit of
  // connections without them. Safe from any thread, and more than once.
  virtual void MarkTrusted() = 0;

 protected:
  ~Connection() = default;
};

// Request is one request as it reaches a handler. It belongs to that request alone.
struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request target as sent: "/admin/peer/view/?NetworkID=7"
  std::string path;        // the target's path, percent-decoded: "/admin/peer/view/"
  std::string rawQuery;    // the target's query without '?', still encoded: "NetworkID=7"
  std::string proto;       // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string remoteAddr;  // the client as the server sees it: "127.0.0.1:41234", "[::1]:41234"
  std::string host;        // the Host header (or :authority)
  Header header;
  std::string body;  // the whole body; the server enforces its size limit before handlers run

  Form form;  // filled by ParseForm or ParseQueryForm

  // The connection it came on, valid while the handler runs; null for a request that did not
  // come from a server.
  Connection* conn = nullptr;
};

// MarkTrusted marks the request's connection trusted (Connection::MarkTrusted), if it has one.
inline void MarkTrusted(const Request& r) {
  if (r.conn != nullptr) r.conn->MarkTrusted();
}

class ResponseWriter;

// Deferred is a request whose handler returned without answering it (ResponseWriter::Defer):
// its connection waits with the request pending, holding no thread, until some thread
// completes it, the client goes away or the server shuts down. It belongs to whoever holds
// it; every method is safe from any thread.
class Deferred {
 public:
  virtual ~Deferred() = default;
  // Complete answers the request: fn runs at once on the calling thread and writes the answer
  // through the writer it gets, as a handler does, and the answer is then sent. Only the first
  // call of a request runs fn; later calls, and calls after the request has gone, return false
  // without running it. An answer completed while the connection closes is dropped.
  virtual bool Complete(const std::function<void(ResponseWriter&)>& fn) = 0;
  // OnGone sets what runs when the request goes before it is completed (the client closed its
  // connection or reset the stream, the server shut down): once, on a server thread, outside
  // the server's locks, so that the holder can drop its timer and its handle. It runs at once
  // on the calling thread when the request has gone already, and never after a Complete.
  virtual void OnGone(std::function<void()> fn) = 0;
};

// WriterWrap runs fn with a writer that wraps w, as a wrapping handler runs its inner handler
// (its own headers, its own record of the answer), and then does what the wrapper does after
// the inner handler returns.
using WriterWrap =
    std::function<void(ResponseWriter& w, const std::function<void(ResponseWriter&)>& fn)>;

// DeferThrough is what a wrapping writer's Defer returns: a handle that completes d through the
// writer that wrap makes, so that the wrapper's part of the answer (headers, a log line) comes
// with the late answer too. Null when d is null.
std::shared_ptr<Deferred> DeferThrough(std::shared_ptr<Deferred> d, WriterWrap wrap);

// ResponseWriter answers one request. Headers may be changed until the first WriteHeader or
// Write; after that they are sent as they stand. A Write without WriteHeader sends status 200.
// When the handler has set no Content-Type and writes a body, the type is sniffed from the first
// bytes written ("text/html; charset=utf-8" for a page starting with a document type or an html
// tag, "text/plain; charset=utf-8" for other text, else "application/octet-stream"). A handler
// that writes nothing answers 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // WriteHeader sends the status line; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Write adds body bytes and returns how many were taken (all of them, unless the connection
  // is gone).
  virtual std::size_t Write(std::string_view data) = 0;
  // WriteShared writes data as Write does, but a writer that keeps the answer may keep data
  // itself instead of a copy: for a large document sent unchanged to many clients.
  virtual std::size_t WriteShared(const std::shared_ptr<const std::string>& data) {
    return Write(*data);
  }
  // Defer leaves the answer for later: the handler returns without one and answers through the
  // returned handle (Deferred). What the handler writes to this writer is then dropped; a second
  // call returns the same handle. Null when the writer cannot wait (a test's writer, a wrapper
  // that does not pass Defer on): the handler must then answer at once.
  virtual std::shared_ptr<Deferred> Defer() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// DetectContentType returns the type a body beginning with data is sent as when its handler set
// none: the first 512 bytes decide, as ResponseWriter describes.
std::string_view DetectContentType(std::string_view data);

// HTTPDate prints Unix seconds as an HTTP date (IMF-fixdate): "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HTTPDate(std::int64_t unixSeconds);

// StatusText is the reason phrase of a status code ("See Other"), or the empty text.
std::string_view StatusText(int status);

// PlainError answers status with the text message and one newline: content type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", any Content-Length removed.
void PlainError(ResponseWriter& w, std::string_view message, int status);

// Redirect answers status (301, 303, ...) with url in the Location header. For GET and HEAD
// without a content type set it sends "text/html; charset=utf-8", and for GET the short body
// <a href="URL">Reason</a>. with the URL HTML-escaped, then two newlines.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// CleanPath returns the canonical form of an URL path: a leading slash, no empty, "." or ".."
// segments (".." above the root stays at the root), and a final slash kept when p had one.
// "" gives "/", "/a//b/../c/" gives "/a/c/".
std::string CleanPath(std::string_view p);

// EscapePath percent-encodes an URL path for a link or a Location header: every byte but
// letters, digits and "-_.~$&+,/:;=@" becomes %XX.
std::string EscapePath(std::string_view p);

// QueryUnescape decodes %XX escapes and '+' as space; an unfinished or non-hex escape fails.
lib::Result<std::string> QueryUnescape(std::string_view s);
// PathUnescape decodes %XX escapes only ('+' stays).
lib::Result<std::string> PathUnescape(std::string_view s);
// QueryEscape encodes every byte but letters, digits and "-_.~" as %XX, space as '+'.
std::string QueryEscape(std::string_view s);

// ParseQuery adds the pairs of an URL-encoded text ("a=1&b=&c") to form in their order. A pair
// that does not decode fails the call; the pairs before it stay added.
lib::Error ParseQuery(std::string_view query, Form& form);

// FormBodies selects which request bodies ParseForm reads besides the query.
enum class FormBodies {
  urlEncoded,             // application/x-www-form-urlencoded only
  urlEncodedOrMultipart,  // also multipart/form-data
};

// multipartMemoryLimit is the most bytes of multipart field values one request may carry.
inline constexpr std::size_t multipartMemoryLimit = 65536;

// ParseForm fills r.form. For POST it first parses the body as selected (URL-encoded values come
// before the query's values of the same name; multipart values after them); a body of another
// type is left alone. For any other method only the query is parsed. Errors name what failed
// ("malformed form body", "multipart: message too large", ...); the values parsed before the
// failure stay in r.form.
lib::Error ParseForm(Request& r, FormBodies bodies);

// CookieValue returns the value of the first cookie named name in the request's Cookie headers,
// or the empty text.
std::string CookieValue(const Request& r, std::string_view name);

// Cookie is one Set-Cookie field.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::int64_t maxAge = 0;              // seconds; 0 sends no Max-Age
  std::optional<std::int64_t> expires;  // Unix seconds; sent as an HTTP date when set
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Strict", "Lax", "None" or empty for none
};

// SetCookie adds the Set-Cookie field for c: "name=value", then "; Path=", "; Expires=",
// "; Max-Age=", "; HttpOnly", "; Secure", "; SameSite=" for the attributes that are set, in that
// order. Bytes that a cookie value may not hold are dropped from the value.
void SetCookie(ResponseWriter& w, const Cookie& c);

// BasicAuth returns the user name and password of an "Authorization: Basic" header, or nothing
// when the header is absent or malformed.
std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r);

}  // namespace webutil
