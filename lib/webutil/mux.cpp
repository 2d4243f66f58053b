// The router: pattern registration, best-match lookup, and the 301/404/405 answers.
#include "lib/webutil/mux.hpp"

#include <algorithm>
#include <set>

#include "lib/base/panic.hpp"

namespace webutil {
namespace {

bool isMethodChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// answers reports whether a route registered for routeMethod takes a request with method.
bool answers(std::string_view routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return pattern == path;
}

}  // namespace

void Mux::Handle(std::string_view pattern, Handler h) {
  std::string method, path;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    method = std::string(pattern.substr(0, sp));
    path = std::string(pattern.substr(sp + 1));
    if (method.empty() || !std::all_of(method.begin(), method.end(), isMethodChar)) {
      throw lib::Panic("mux: bad method in pattern \"" + std::string(pattern) + "\"");
    }
  } else {
    path = std::string(pattern);
  }
  if (path.empty() || path[0] != '/' || path.find(' ') != std::string::npos) {
    throw lib::Panic("mux: bad path in pattern \"" + std::string(pattern) + "\"");
  }
  if (!h) throw lib::Panic("mux: no handler for pattern \"" + std::string(pattern) + "\"");
  for (const route& r : routes) {
    if (r.method == method && r.path == path) {
      throw lib::Panic("mux: pattern \"" + std::string(pattern) + "\" registered twice");
    }
  }
  routes.push_back(route{std::move(method), std::move(path), std::move(h)});
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string path = CleanPath(r.path);
  const route* rt = best(r.method, path);
  if (auto target = redirectTarget(r, path, rt)) {
    std::string query = r.rawQuery.empty() ? std::string() : "?" + r.rawQuery;
    Redirect(w, r, *target + query, 301);
    return;
  }
  if (!rt) {
    refuse(w, path);
    return;
  }
  rt->handler(w, r);
}

// best is the most specific route for method and path: the longest pattern path, and among
// routes of one path the one naming the method, then GET (for HEAD), then the route for every
// method.
const Mux::route* Mux::best(std::string_view method, std::string_view path) const {
  auto rank = [&](const route& rt) {
    if (rt.method == method) return 2;
    if (!rt.method.empty()) return 1;  // GET for a HEAD request
    return 0;
  };
  const route* found = nullptr;
  for (const route& rt : routes) {
    if (!answers(rt.method, method) || !pathMatches(rt.path, path)) continue;
    if (!found || rt.path.size() > found->path.size() ||
        (rt.path.size() == found->path.size() && rank(rt) > rank(*found))) {
      found = &rt;
    }
  }
  return found;
}

// redirectTarget is the escaped path that a request for path (r.path cleaned), which finds rt,
// is sent to instead, if any.
std::optional<std::string> Mux::redirectTarget(const Request& r, const std::string& path,
                                               const route* rt) const {
  // "/sign-in" finds only the catch-all "/", while "/sign-in/" is a route of its own: send the
  // client there.
  if ((!rt || rt->path != path) && !path.ends_with('/')) {
    const route* withSlash = best(r.method, path + "/");
    if (withSlash && withSlash->path == path + "/") return EscapePath(path + "/");
  }
  if (path != r.path) return EscapePath(path);
  return std::nullopt;
}

// refuse answers a request for path that no route takes: 405 when routes of other methods
// match it, else 404.
void Mux::refuse(ResponseWriter& w, const std::string& path) const {
  std::string allow = allowedMethods(path);
  if (allow.empty()) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  w.Headers().Set("Allow", allow);
  PlainError(w, StatusText(405), 405);
}

// allowedMethods lists, for an Allow header, the methods of the routes that match path or path
// with a slash; "" when there are none.
std::string Mux::allowedMethods(const std::string& path) const {
  std::set<std::string> allowed;
  for (const route& other : routes) {
    if (other.method.empty()) continue;
    if (pathMatches(other.path, path) ||
        (!path.ends_with('/') && pathMatches(other.path, path + "/"))) {
      allowed.insert(other.method);
      if (other.method == "GET") allowed.insert("HEAD");
    }
  }
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace webutil
