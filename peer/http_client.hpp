// httpClient: the node's HTTP(S) client for its exchanges with the hub, a thin layer over
// libcurl. Certificates are always checked against the system's trusted roots.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace peer {

// errReadBody marks a failure after the reply's status line arrived: the body could not be read
// completely (cut connection, time limit, or larger than the client's limit).
inline constexpr lib::Sentinel errReadBody{"failed to read response body"};

// errExchangeStopped marks an exchange cut short because its stop token was asked to stop.
inline constexpr lib::Sentinel errExchangeStopped{"exchange stopped"};

// userAgent is the User-Agent of every request: "zarn/" and the release (lib::Version), so that
// the hub can tell which nodes run which release.
std::string_view userAgent();

// maxResponseBytes bounds a reply's body, so that a hostile hub cannot exhaust memory.
inline constexpr std::size_t maxResponseBytes = 16 << 20;

// withPath parses rawURL and returns it with its path replaced by path; scheme, host, port and
// query stay. An address without a scheme and host is returned unchanged: it is not refused
// here, but every request to it fails. Only a malformed URL is an error.
lib::Result<std::string> withPath(std::string_view rawURL, std::string_view path);

// httpResponse is a reply read to its end.
struct httpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // name and value, as received

  // header returns the value of the first header named name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// httpOptions are the parts of one exchange beyond the method, address, body and key.
struct httpOptions {
  std::vector<std::string> Headers{};  // more request headers, each "Name: value"
  std::chrono::milliseconds
      Timeout{};           // the exchange's limit in place of the client's; zero: the client's
  std::stop_token Stop{};  // a stop request ends the exchange at once
};

// httpClient sends one exchange at a time and keeps its connection for the next one. One task
// uses a client; it is not safe for concurrent calls.
class httpClient {
 public:
  // timeout bounds each exchange as a whole, from connecting to the end of the body; zero
  // means no limit.
  explicit httpClient(std::chrono::milliseconds exchangeTimeout = {},
                      std::size_t maxBodyBytes = maxResponseBytes);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Do sends method to url with body (sent, with its length, when method is POST) and basic
  // authentication with the empty user name and password. No Content-Type header is sent. The
  // error names the method, the URL and what failed; once the status line has arrived a
  // failure Is errReadBody. Redirects are not followed. A stop requested through opts.Stop,
  // before or during the exchange, ends it within milliseconds with an error that Is
  // errExchangeStopped.
  lib::Result<httpResponse> Do(std::string_view method, const std::string& url,
                               std::string_view body, std::string_view password,
                               const httpOptions& opts = {});

 private:
  // perform runs the prepared exchange to its end or until a stop; CURLE_ABORTED_BY_CALLBACK
  // stands for the stop.
  int perform(const std::stop_token& stop);

  void* handle = nullptr;  // CURL*
  void* multi = nullptr;   // CURLM*: runs the exchange, so that a stop can wake it, and keeps
                           // the connection for the next one
  std::chrono::milliseconds timeout;
  std::size_t maxBody;
};

}  // namespace peer
