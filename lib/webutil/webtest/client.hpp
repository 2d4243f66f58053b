// A small blocking HTTP/1.1 client for tests: one keep-alive connection to a loopback server,
// requests sent as given, responses read whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/webutil/http.hpp"

namespace webtest {

struct Response {
  int status = 0;
  // fields in arrival order, names as sent
  webutil::Header headers;
  std::string body;

  // Header returns the first value of a field (case-insensitive name), or the empty text.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

class Client {
 public:
  // Connect opens a connection to 127.0.0.1:port, from the loopback address from (any of
  // 127.0.0.0/8, so that one test can play clients of several addresses; empty: the system's
  // choice).
  static lib::Result<std::unique_ptr<Client>> Connect(std::uint16_t port,
                                                      std::string_view from = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do sends one request with the given extra header fields (Host and Content-Length are added)
  // and reads its response. A HEAD request's response has no body.
  lib::Result<Response> Do(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string_view body = {});

  // SendRaw writes bytes as they are; ReadResponse reads one response. For malformed requests.
  lib::Error SendRaw(std::string_view bytes);
  lib::Result<Response> ReadResponse(bool headRequest = false);
  // Closed reports whether the server has closed the connection (reads end of stream).
  bool Closed();

 private:
  struct impl;
  explicit Client(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p;
};

}  // namespace webtest
