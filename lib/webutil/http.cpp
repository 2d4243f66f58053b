// Header maps, status texts, content sniffing, the standard answers, escaping, forms, cookies
// and basic authentication.
#include "lib/webutil/http.hpp"
#include "lib/base/strings.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "lib/base/encoding.hpp"
#include "lib/base/html.hpp"

namespace webutil {

namespace {

// wrappedDeferred completes its inner handle through a wrapper's writer.
class wrappedDeferred final : public Deferred {
 public:
  wrappedDeferred(std::shared_ptr<Deferred> d, WriterWrap w)
      : inner(std::move(d)), wrap(std::move(w)) {}
  // The inner handle supplies the writer and wrap decides what fn gets to write to. fn is captured
  // by reference, which relies on the inner Complete being done with its callback when it returns.
  bool Complete(const std::function<void(ResponseWriter&)>& fn) override {
    return inner->Complete([&](ResponseWriter& w) { wrap(w, fn); });
  }
  // Needs no wrapping, since nothing is written once the request is gone.
  void OnGone(std::function<void()> fn) override { inner->OnGone(std::move(fn)); }

 private:
  std::shared_ptr<Deferred> inner;
  WriterWrap wrap;
};

}  // namespace

// A null handle stays null, so callers can test the result as they would test the handle itself.
// Wrapped handles can be wrapped again; the outermost wrap then receives the writer last.
std::shared_ptr<Deferred> DeferThrough(std::shared_ptr<Deferred> d, WriterWrap wrap) {
  if (!d) return nullptr;
  return std::make_shared<wrappedDeferred>(std::move(d), std::move(wrap));
}
namespace {

// Returns -1 for anything but a hex digit, which the caller must check before combining two
// digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by the path and query decoders, which differ in the plus sign alone. Decoded bytes are
// not checked in any way: a NUL or broken UTF-8 comes out as it was escaped.
lib::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign. For "%4" the test is 0 + 2 >= 2 and fails the
      // string; for "%41" it is 2 >= 3, so decoding goes on and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) {
        return lib::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      }
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return lib::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// isTokenChar reports the bytes of an HTTP token (field and cookie names).
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range, and an empty name is no
  // token.
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// validCookieValueByte: printable ASCII and space, but no quote, semicolon or backslash. A space
// or comma in a value makes SetCookie quote it.
bool validCookieValueByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// hexEscapeNonASCII percent-encodes the bytes above 0x7f, so a Location header stays ASCII.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Existing percent signs are left alone, so a URL that is already escaped is not escaped
    // twice.
    if (c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// hasSchemeOrHost reports an URL that names a scheme ("https:") or a host ("//host").
bool hasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // Digits, plus, minus and dot may be part of a scheme but not begin it.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The first character that cannot belong to a scheme decides: "mailto:x" stops at the colon
    // and has one, "a/b:c" stops at the slash and has none, and ":x" has an empty one, which does
    // not count.
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

// --- Header

std::string Header::Get(std::string_view name) const {
  // Returns a copy of the first match. A missing field and an empty one look the same here; Has
  // tells them apart.
  for (const auto& [k, v] : fields) {
    if (lib::EqualFold(k, name)) return v;
  }
  return {};
}

// Gives the values of repeated fields in the order they were added, which CookieValue relies on to
// search several Cookie fields.
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (lib::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return lib::EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // The field keeps the place of the first one of that name.
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const auto& f) { return lib::EqualFold(f.first, name); });
  if (it == fields.end()) {
    fields.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The new spelling of the name replaces the old one. With A:1, B:2, a:3, setting "a" to 9 leaves
  // a:9, B:2.
  it->first = std::string(name);
  it->second = std::string(value);
  // The removal starts behind the field just written, so that one stays and later duplicates go.
  fields.erase(std::remove_if(std::next(it), fields.end(),
                              [&](const auto& f) { return lib::EqualFold(f.first, name); }),
               fields.end());
}

// Keeps existing fields of the same name, which an answer with several Set-Cookie fields needs.
void Header::Add(std::string_view name, std::string_view value) {
  fields.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const auto& f) { return lib::EqualFold(f.first, name); }),
               fields.end());
}

// --- Content sniffing

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes count, so a control byte further on does not change the result.
  data = data.substr(0, std::min<std::size_t>(data.size(), 512));

  // Markup is recognised by its first tag, after leading white space.
  static constexpr std::array<std::string_view, 17> htmlSigs = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  std::size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\f' ||
                              data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  std::string_view rest = data.substr(ws);
  for (std::string_view sig : htmlSigs) {
    // The comparison is strict because the byte after the tag is read below. That byte also keeps
    // short tags from matching longer ones: "<body>" starts with "<B", but "o" follows, and the
    // search goes on to "<BODY".
    if (rest.size() <= sig.size()) continue;  // the tag must be followed by ' ' or '>'
    if (!lib::EqualFold(rest.substr(0, sig.size()), sig)) continue;
    char end = rest[sig.size()];
    if (end == ' ' || end == '>') return "text/html; charset=utf-8";
  }

  // Text is what holds no control byte but tab, newline, form feed, carriage return and escape.
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HTTPDate(std::int64_t unixSeconds) {
  // Fixed English names, as HTTP dates must not follow the process locale. Second 0 gives "Thu, 01
  // Jan 1970 00:00:00 GMT".
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // The _r variant fills the caller's struct, so threads do not share a static buffer. tm_year
  // counts from 1900, hence the addition below.
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// --- Status texts

std::string_view StatusText(int status) {
  // The results are views of string literals and stay valid. An unlisted code gives an empty text,
  // which callers must be ready to print.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// --- Standard answers

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Headers();
  // A length set for the answer the handler had in mind would not fit the message. Other fields
  // set earlier stay in place.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The fields must be complete by now, since WriteHeader comes before the body and fixes the
  // status.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view urlIn, int status) {
  std::string url(urlIn);
  if (!hasSchemeOrHost(url)) {
    // A relative reference is made absolute against the request's directory and cleaned, so
    // the client is never sent a path with dot segments.
    if (url.empty() || url[0] != '/') {
      // For a request to "/a/b", the directory is everything up to the last slash, "/a/", so "c"
      // becomes "/a/c". An empty reference becomes the directory itself.
      std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
    }
    std::string query;
    // The query is set aside first, so dots and slashes inside it are not treated as path
    // segments. It is put back unchanged after the cleaning.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    if (trailing && !url.ends_with('/')) url.push_back('/');
    url += query;
  }

  Header& h = w.Headers();
  // Has to be read before the type is set below, because it also decides about the body: a caller
  // that chose its own type is left to write its own body.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  // HEAD gets the same type as GET but no body. Other methods, such as POST, get neither.
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    (void)w.Write(
        fmt::format("<a href=\"{}\">{}</a>.\n\n", lib::HTMLEscape(url), StatusText(status)));
  }
}

// Resolves the path segment by segment on a stack and always returns a path with a leading slash:
// "/a/./b/../c//" pushes a and b, drops b, pushes c and becomes "/a/c/". The input should be
// decoded, as an escaped dot is not seen as one.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // The segments are views into p, so p must not change before the result is put together.
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();  // ".." above the root stays at the root
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  // A final slash is kept, and a path with no segments left, such as "/a/..", becomes "/". The
  // single test keeps "/../" from ending in two slashes.
  if (out.empty() || p.ends_with('/')) out.push_back('/');
  return out;
}

// --- Escaping

lib::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

// A plus sign is an ordinary character in a path and stays; it means a space in queries and forms
// only.
lib::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

// Takes a decoded path. Slashes are kept as separators, while "?" becomes %3F and "%" becomes %25,
// so passing an escaped path would escape it again: "%20" turns into "%2520".
std::string EscapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Output that QueryUnescape turns back into the input: "a b+c" becomes "a+b%2Bc". The separators
// "&", "=" and ";" are escaped, so the result fits into a pair that ParseQuery reads.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// --- Forms

lib::Error ParseQuery(std::string_view query, Form& form) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Removes the pair and its "&". With "a=1&b=2" that is 4 bytes first; the last pair has no
    // "&", and min keeps the count at 3.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    // A semicolon was once a separator too; a pair holding one is refused rather than read in
    // a way that a proxy in front might read differently.
    if (pair.find(';') != std::string_view::npos) {
      return lib::Error::New("invalid semicolon separator in query");
    }
    std::string_view key = pair, value;
    // The first "=" splits, so "a=b=c" has the value "b=c", and a pair without one is a key with
    // an empty value.
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Unescaping comes after the splitting, so an escaped "&", "=" or ";" is data and does not
    // separate anything.
    auto k = QueryUnescape(key);
    if (!k.ok()) return k.error();
    auto v = QueryUnescape(value);
    if (!v.ok()) return v.error();
    form[std::move(*k)].push_back(std::move(*v));
  }
  return {};
}

namespace {

// mediaType splits a Content-Type value into its lower-cased type and its parameters (names
// lower-cased, quoted values unquoted). A malformed parameter list yields what came before it.
struct mediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that name wins. Names are stored in lower case, so callers must ask in
  // lower case; a missing parameter gives an empty string.
  std::string param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
  bool hasParam(std::string_view name) const {
    return std::any_of(params.begin(), params.end(),
                       [&](const auto& p) { return p.first == name; });
  }
};

// quotedString reads the quoted string at the start of v, with its backslash escapes, and
// moves v past it; nullopt when it is not closed.
std::optional<std::string> quotedString(std::string_view& v) {
  std::string value;
  // Starts at 1 because the caller has seen the opening quote at 0. For "a\"b" followed by ;x the
  // value is a"b, and v is left at ;x. When no closing quote is found, v is unchanged.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      value.push_back(v[++i]);
    } else if (v[i] == '"') {
      v.remove_prefix(i + 1);
      return value;
    } else {
      value.push_back(v[i]);
    }
  }
  return std::nullopt;
}

// paramValue reads the parameter value at the start of v, quoted or not, and moves v past it;
// nullopt when a quoted one is not closed.
std::optional<std::string> paramValue(std::string_view& v) {
  if (!v.empty() && v[0] == '"') return quotedString(v);
  // The semicolon itself stays in v, as it does after a quoted value, so the caller checks for it
  // in one place.
  std::size_t end = v.find(';');
  std::string value(lib::TrimHTTPSpace(v.substr(0, end)));
  v.remove_prefix(end == std::string_view::npos ? v.size() : end);
  return value;
}

// Works through its own copy of the view. The header value form-data; name="a"; filename="b.txt"
// gives the type form-data and two parameters, which is how part headers are read too.
mediaType parseMediaType(std::string_view v) {
  mediaType mt;
  std::size_t semi = v.find(';');
  mt.type = lib::ToLowerASCII(lib::TrimHTTPSpace(v.substr(0, semi)));
  if (semi == std::string_view::npos) return mt;
  v.remove_prefix(semi + 1);
  for (;;) {
    v = lib::TrimHTTPSpace(v);
    if (v.empty()) return mt;
    std::size_t eq = v.find('=');
    // Also the way out after a stray trailing semicolon or a parameter without a value.
    if (eq == std::string_view::npos) return mt;
    std::string name = lib::ToLowerASCII(lib::TrimHTTPSpace(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = lib::TrimHTTPSpace(v);
    std::optional<std::string> value = paramValue(v);
    if (!value || name.empty()) return mt;
    mt.params.emplace_back(std::move(name), std::move(*value));
    v = lib::TrimHTTPSpace(v);
    // The parameter just read is kept even when something other than a semicolon follows it; only
    // the rest is ignored.
    if (v.empty() || v[0] != ';') return mt;
    v.remove_prefix(1);
  }
}

// nextLine splits off one line ending in "\r\n" or "\n"; nothing when no line end is left.
std::optional<std::string_view> nextLine(std::string_view& s) {
  std::size_t nl = s.find('\n');
  // Leaves s untouched, so a missing line end differs from an empty line, which is returned as an
  // empty view.
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = s.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  s.remove_prefix(nl + 1);
  return line;
}

// partHeader is what a multipart part's header block says of it.
struct partHeader {
  // Empty when the part names no field; parseMultipart then skips the part.
  std::string name;
  bool isFile = false, isFormData = false;
};

// readPartHeader reads a part's header block, up to its empty line, from the start of rest.
lib::Result<partHeader> readPartHeader(std::string_view& rest) {
  partHeader ph;
  for (;;) {
    auto h = nextLine(rest);
    if (!h) return lib::Error::New("multipart: unexpected end of part header");
    if (h->empty()) return ph;
    std::size_t colon = h->find(':');
    // The token check also refuses folded lines: a continuation begins with a space, which no
    // field name may hold.
    if (colon == std::string_view::npos || !isToken(h->substr(0, colon))) {
      return lib::Error::New("multipart: malformed part header");
    }
    if (!lib::EqualFold(h->substr(0, colon), "Content-Disposition")) continue;
    mediaType cd = parseMediaType(h->substr(colon + 1));
    // If the field is repeated, the last one sets all three members.
    ph.isFormData = cd.type == "form-data";
    ph.name = cd.param("name");
    // An empty file name does not make a file part, so such a part is added as a value.
    ph.isFile = !cd.param("filename").empty();
  }
}

// readPartContent reads a part's content from the start of rest: up to the next
// "\r\n--boundary" (or "\n--boundary"), which it moves rest past.
lib::Result<std::string_view> readPartContent(std::string_view& rest, std::string_view dash,
                                              std::string_view delim) {
  if (rest.starts_with(dash)) {  // an empty part: its line end went with the header block
    rest.remove_prefix(dash.size());
    return std::string_view();
  }
  // The search runs for the line feed and the dashes, which accepts both line endings; the
  // optional carriage return is then cut off the content, once.
  std::size_t end = rest.find(delim);
  if (end == std::string_view::npos) return lib::Error::New("multipart: unexpected end of body");
  std::string_view content = rest.substr(0, end);
  if (content.ends_with('\r')) content.remove_suffix(1);
  // Leaves rest right behind the boundary, where the caller looks for the closing "--" or the line
  // end. If the match was just the start of a longer line, such as "--boundaryX", the caller's
  // check of that line fails the body.
  rest.remove_prefix(end + delim.size());
  return content;
}

// parseMultipart adds the value parts (parts without a file name) of a multipart/form-data body
// to form in their order. File parts are skipped.
lib::Error parseMultipart(std::string_view body, std::string_view boundary, Form& form) {
  // 70 characters is the longest boundary the MIME standard allows.
  if (boundary.empty() || boundary.size() > 70) {
    return lib::Error::New("multipart: no valid boundary in Content-Type");
  }
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\n" + dash;  // a part's content ends before "\r\n--boundary"

  // The first boundary line may follow a preamble.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = 0;
  } else {
    pos = body.find(delim);
    if (pos == std::string_view::npos) return lib::Error::New("multipart: no boundary in body");
    // Steps over the line feed that delim begins with, so pos points at the dashes in both cases.
    pos += 1;
  }
  std::string_view rest = body.substr(pos + dash.size());
  // Sums names and values over all parts, so many small parts are limited like one large one.
  // Skipped parts do not count.
  std::size_t valueBytes = 0;
  for (;;) {
    // Anything after the closing boundary is ignored.
    if (rest.starts_with("--")) return {};  // the closing boundary
    // After the boundary only transport padding may follow on its line.
    auto line = nextLine(rest);
    if (!line || lib::TrimHTTPSpace(*line).size() != 0) {
      return lib::Error::New("multipart: malformed boundary line");
    }
    auto ph = readPartHeader(rest);
    if (!ph.ok()) return ph.error();
    auto content = readPartContent(rest, dash, delim);
    if (!content.ok()) return content.error();
    // Skipped after the content has been read, since rest must stand behind the next boundary for
    // the next round.
    if (!ph->isFormData || ph->name.empty() || ph->isFile) continue;
    valueBytes += ph->name.size() + content->size();
    if (valueBytes > multipartMemoryLimit) {
      return lib::Error::New("multipart: message too large");
    }
    // Copies the content out of the body. Values added before a later error stay in form.
    form[ph->name].emplace_back(*content);
  }
}

}  // namespace

lib::Error ParseForm(Request& r, FormBodies bodies) {
  // Lets the function run twice on one request without doubling the values.
  r.form.clear();
  bool multipart = false;
  std::string boundary;
  // Bodies of other methods are not read; their form comes from the query alone.
  if (r.method == "POST") {
    mediaType ct = parseMediaType(r.header.Get("Content-Type"));
    if (ct.type == "application/x-www-form-urlencoded") {
      // Parsed before the query, so for a key in both places the body's value is the first one,
      // which is what form[key].at(0) returns.
      if (lib::Error err = ParseQuery(r.body, r.form)) {
        return lib::Error::Wrap("malformed form body", err);
      }
    } else if (ct.type == "multipart/form-data" && bodies == FormBodies::urlEncodedOrMultipart) {
      // Only noted here and parsed after the query, so with multipart bodies the query's values
      // come first. Without the caller's consent in bodies, a multipart body is ignored without an
      // error.
      multipart = true;
      boundary = ct.param("boundary");
    }
  }
  if (lib::Error err = ParseQuery(r.rawQuery, r.form)) {
    return lib::Error::Wrap("malformed query", err);
  }
  if (multipart) {
    if (lib::Error err = parseMultipart(r.body, boundary, r.form)) return err;
  }
  return {};
}

// --- Cookies

std::string CookieValue(const Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = lib::TrimHTTPSpace(rest.substr(0, semi));
      // Moves on before any check, so each continue below goes to the next part and the loop
      // always ends. "a=1; SessionID=s2" is read as "a=1", then as "SessionID=s2" once its leading
      // space is trimmed.
      rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
      if (part.empty()) continue;
      std::string_view n = part, v;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      // Cookie names are compared with case, unlike header names.
      if (n != name || !isToken(n)) continue;
      // The size check keeps a lone quote from being taken as both ends. It then fails the byte
      // check and the pair is passed over.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // A bad value does not end the search: a later cookie of the same name can still be
      // returned.
      if (!std::all_of(v.begin(), v.end(), validCookieValueByte)) continue;  // not a cookie
      return std::string(v);
    }
  }
  // No cookie and a cookie with an empty value give the same result.
  return {};
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  if (!isToken(c.name)) return;  // a broken name would corrupt the header; send nothing
  std::string value;
  // Bytes that are not allowed are dropped and the rest is sent, so a;b"c goes out as abc and
  // reads back changed.
  for (char ch : c.value) {
    if (validCookieValueByte(ch)) value.push_back(ch);
  }
  // CookieValue strips these quotes again, so such a value survives the round trip.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";

  std::string out = c.name + "=" + value;
  if (!c.path.empty()) {
    out += "; Path=";
    // Without this filter a semicolon in the path would start another attribute.
    for (char ch : c.path) {
      auto b = static_cast<unsigned char>(ch);
      if (b >= 0x20 && b < 0x7f && ch != ';') out.push_back(ch);
    }
  }
  if (c.expires) out += "; Expires=" + HTTPDate(*c.expires);
  // Zero means no Max-Age at all, leaving the lifetime to Expires or the session. A negative value
  // is sent as 0, which tells the browser to delete the cookie now.
  if (c.maxAge > 0) {
    out += fmt::format("; Max-Age={}", c.maxAge);
  } else if (c.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  // Any other text, including a different case such as "lax", leaves the attribute out.
  if (c.sameSite == "Strict" || c.sameSite == "Lax" || c.sameSite == "None") {
    out += "; SameSite=" + c.sameSite;
  }
  // Added rather than set, so an answer can carry several cookies.
  w.Headers().Add("Set-Cookie", out);
}

// --- Basic authentication

std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r) {
  std::string auth = r.header.Get("Authorization");
  constexpr std::string_view prefix = "Basic ";
  // The scheme name is matched without case. The length is checked first, because a shorter value
  // cannot hold the prefix.
  if (auth.size() < prefix.size() ||
      !lib::EqualFold(std::string_view(auth).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  auto decoded = lib::Base64Decode(std::string_view(auth).substr(prefix.size()));
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  // The first colon splits, so a password may contain colons: "user:a:b" gives "user" and "a:b".
  // Either half may be empty, and comparing them with real credentials is left to the caller.
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace webutil
