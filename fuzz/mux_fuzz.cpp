// The router's path matching over the hub's route table, with the method, the decoded path and
// the query from the input. Beyond not crashing: the answer is a route (on a clean path that the
// route's pattern covers), 301, 404 or 405; a 301 leads to a request that is not sent on again to
// the same place.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/webutil/buffered_writer.hpp"
#include "lib/webutil/http.hpp"
#include "lib/webutil/mux.hpp"

namespace {

const char* const patterns[] = {
    "GET /static/",
    "GET /",
    "GET /sign-in/",
    "POST /sign-in/",
    "GET /admin/sign-out/",
    "POST /admin/sign-out/",
    "GET /admin/network/list/",
    "GET /admin/network/view/",
    "GET /admin/peer/edit/",
    "POST /admin/peer/edit/",
    "POST /peer/init/",
    "GET /peer/fetch-state/",
    "/any/",
    "/exact",
};

const webutil::Mux& hubMux() {
  static const webutil::Mux* mux = [] {
    auto* m = new webutil::Mux;
    for (const char* p : patterns) {
      std::string pattern = p;
      m->Handle(pattern, [pattern](webutil::ResponseWriter& w, webutil::Request&) {
        (void)w.Write(pattern);
      });
    }
    return m;
  }();
  return *mux;
}

webutil::bufferedWriter serve(const std::string& method, const std::string& path,
                              const std::string& query) {
  webutil::Request r;
  r.method = method;
  r.path = path;
  r.rawQuery = query;
  r.target = query.empty() ? path : path + "?" + query;
  webutil::bufferedWriter w;
  hubMux().ServeHTTP(w, r);
  return w;
}

// covers reports whether the pattern's path serves path: the same path, or a subtree above it.
bool covers(std::string_view pattern, std::string_view method, std::string_view path) {
  const std::size_t space = pattern.find(' ');
  std::string_view pm, pp = pattern;
  if (space != std::string_view::npos) {
    pm = pattern.substr(0, space);
    pp = pattern.substr(space + 1);
  }
  if (!pm.empty() && pm != method && !(pm == "GET" && method == "HEAD")) return false;
  if (pp == path) return true;
  return pp.ends_with('/') && path.starts_with(pp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  std::string method = in.ConsumeBool() ? methods[in.ConsumeIntegralInRange<int>(0, 5)]
                                        : in.ConsumeRandomLengthString(10);
  const std::string query = in.ConsumeRandomLengthString(50);
  const std::string path = in.ConsumeRemainingBytesAsString();

  const webutil::bufferedWriter w = serve(method, path, query);
  switch (w.status) {
    case 200:
      if (webutil::CleanPath(path) != path || !covers(w.body, method, path)) std::abort();
      break;
    case 301: {
      // Follow the redirect once: its path (before '?', percent-decoded) must not be sent on to
      // the same Location again.
      const std::string location = w.header.Get("Location");
      const std::size_t q = location.find('?');
      const auto p = webutil::PathUnescape(location.substr(0, q));
      if (!p.ok()) std::abort();
      const std::string nextQuery = q == std::string::npos ? "" : location.substr(q + 1);
      const webutil::bufferedWriter again = serve(method, *p, nextQuery);
      if (again.status == 301 && again.header.Get("Location") == location) std::abort();
      break;
    }
    case 404:
    case 405:
      break;
    default:
      std::abort();
  }
  return 0;
}
