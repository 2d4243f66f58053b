// Mux routes requests by method and path. A pattern is "METHOD /path" or "/path" (every method).
// A path that ends in a slash also matches every path below it; the most specific (longest)
// pattern wins; a GET pattern also answers HEAD. A request for a registered path without its
// final slash is redirected (301) to the path with the slash, keeping the query. A path that is
// not clean ("//", "/./", "/../") is redirected (301) to its clean form. A path that matches only
// patterns of other methods is answered 405 "Method Not Allowed" with an Allow header listing
// them; a path that matches nothing 404 "404 page not found".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/webutil/http.hpp"

namespace webutil {

class Mux {
 public:
  // Handle registers h. A malformed pattern, or one registered twice, throws lib::Panic: the
  // route table is fixed at start-up, so that is a programming error.
  void Handle(std::string_view pattern, Handler h);

  // ServeHTTP runs the handler of the best matching route, or answers 301, 404 or 405.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // AsHandler returns a handler that calls ServeHTTP on this mux, which must outlive it.
  Handler AsHandler() const;

 private:
  struct route {
    std::string method;  // empty: every method
    std::string path;
    Handler handler;
  };
  const route* best(std::string_view method, std::string_view path) const;
  std::optional<std::string> redirectTarget(const Request& r, const std::string& path,
                                            const route* rt) const;
  void refuse(ResponseWriter& w, const std::string& path) const;
  std::string allowedMethods(const std::string& path) const;

  std::vector<route> routes;
};

}  // namespace webutil
