// httpClient: the node's HTTP(S) client for its two exchanges with the hub, a thin layer over
// libcurl. Certificates are always checked against the system's trusted roots.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace peer {

// errReadBody marks a failure after the reply's status line arrived: the body could not be read
// completely (cut connection, time limit, or larger than the client's limit).
inline constexpr lib::Sentinel errReadBody{"failed to read response body"};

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
  // authentication with the empty user name and password. A Content-Type header is sent only
  // when contentType is not empty. The error names the method, the URL and what failed; once
  // the status line has arrived a failure Is errReadBody. Redirects are not followed.
  lib::Result<httpResponse> Do(std::string_view method, const std::string& url,
                               std::string_view body, std::string_view password,
                               std::string_view contentType = {});

 private:
  void* handle = nullptr;  // CURL*
  std::chrono::milliseconds timeout;
  std::size_t maxBody;
};

}  // namespace peer
