// Serving the embedded static tree: files by extension, directory listings, and the slash
// redirects between the two.
#include "lib/webutil/static_files.hpp"

#include <array>
#include <string>
#include <utility>

#include "lib/base/html.hpp"
#include "lib/base/strings.hpp"

namespace webutil {
namespace {

// linkTo is the relative link to a directory entry. A name whose first segment holds a colon
// would read as a scheme ("c:x"), so it gets a "./" in front.
std::string linkTo(std::string_view name) {
  std::string href = EscapePath(name);
  std::size_t colon = href.find(':');
  if (colon != std::string::npos && colon < href.find('/')) href = "./" + href;
  return href;
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types = {{
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".htm", "text/html; charset=utf-8"},
  }};
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = lib::ToLowerASCII(base.substr(dot));
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return {};
}

Handler FileServer(const embed::FS& fs) {
  return [&fs](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      PlainError(w, StatusText(405), 405);
      return;
    }
    std::string query = r.rawQuery.empty() ? std::string() : "?" + r.rawQuery;

    // The router hands over clean paths, but this handler may be mounted elsewhere: clean again
    // so that no ".." segment can climb out of the tree.
    std::string clean = CleanPath(r.path);
    std::string name = clean.substr(1);
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) name = ".";
    bool slash = r.path.ends_with('/');

    if (auto data = fs.ReadFile(name); data.ok()) {
      if (slash) {  // a file asked for as a directory: send the client to the file
        std::string base = name.substr(name.rfind('/') + 1);
        Redirect(w, r, "../" + EscapePath(base) + query, 301);
        return;
      }
      std::string_view type = ContentTypeByExtension(name);
      if (!type.empty()) w.Headers().Set("Content-Type", type);
      w.WriteHeader(200);
      (void)w.Write(*data);
      return;
    }
    auto entries = fs.ReadDir(name);
    if (!entries.ok()) {
      PlainError(w, "404 page not found", 404);
      return;
    }
    if (!slash) {
      std::string base = name == "." ? std::string() : name.substr(name.rfind('/') + 1);
      Redirect(w, r, EscapePath(base) + "/" + query, 301);
      return;
    }
    std::string page =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const embed::DirEntry& e : *entries) {
      std::string n = e.name;
      if (e.kind == embed::Kind::Dir) n.push_back('/');
      page += "<a href=\"" + lib::HTMLEscape(linkTo(n)) + "\">" + lib::HTMLEscape(n) + "</a>\n";
    }
    page += "</pre>\n";
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(page);
  };
}

}  // namespace webutil
