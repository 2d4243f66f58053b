// HTTP exchanges of the ACME client over libcurl: one request at a time, no redirects followed,
// certificates checked against the system roots plus an optional extra CA file, bounded bodies
// and times. Used only by the client on the manager's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace acme {

// maxBodySize is the largest response body the client takes; a longer one fails the exchange.
inline constexpr std::size_t maxBodySize = 1024 * 1024;
// maxHeaderSize bounds a response's header block in the same way.
inline constexpr std::size_t maxHeaderSize = 64 * 1024;

// httpResponse is one response: the status, the header fields of its final header block, and
// the body.
struct httpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header returns the first value of the field name (compared without case), or "".
  std::string Header(std::string_view name) const;
  // HeaderValues returns every value of the field name, in arrival order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct transportOptions {
  std::string caFile;  // PEM file trusted in addition to the system roots; empty: none
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // per exchange
};

// transport makes HTTP(S) requests. Not safe for concurrent use; the manager's thread owns it.
class transport {
 public:
  // New reads the extra CA file, if any; it fails when that holds no certificate.
  static lib::Result<std::unique_ptr<transport>> New(transportOptions opts);
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // SetStop makes exchanges end early ("aborted") once stop is requested on the token.
  void SetStop(std::stop_token stop);

  lib::Result<httpResponse> Get(const std::string& url);
  lib::Result<httpResponse> Head(const std::string& url);
  // Post sends body as application/jose+json; accept, when not empty, is the Accept field.
  lib::Result<httpResponse> Post(const std::string& url, std::string_view body,
                                 std::string_view accept = {});

 private:
  struct impl;
  explicit transport(std::unique_ptr<impl> p);
  lib::Result<httpResponse> exchange(std::string_view method, const std::string& url,
                                     std::string_view body, std::string_view accept);
  std::unique_ptr<impl> p;
};

}  // namespace acme
