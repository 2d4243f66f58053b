#include "peer/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/base/encoding.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/version.hpp"

namespace peer {
namespace {

// curlReady initialises libcurl once per process, before the first handle.
bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct curlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// bodySink collects the reply's body up to its limit.
struct bodySink {
  std::string* body;
  std::size_t max;
  bool tooLarge = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* sink = static_cast<bodySink*>(userdata);
  const std::size_t n = size * nmemb;
  if (n > sink->max - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // makes the transfer fail with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// maxResponseHeaders bounds how many header lines of a reply are kept; the rest are dropped.
constexpr std::size_t maxResponseHeaders = 100;

// readHeader keeps the header lines of the last response (a new status line starts over).
std::size_t readHeader(char* data, std::size_t size, std::size_t nitems, void* userdata) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(userdata);
  const std::size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || headers->size() >= maxResponseHeaders) return n;
  headers->emplace_back(std::string(line.substr(0, colon)),
                        std::string(lib::TrimHTTPSpace(line.substr(colon + 1))));
  return n;
}

// hasScheme reports whether url starts with a scheme and "://".
bool hasScheme(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  if (std::isalpha(static_cast<unsigned char>(url[0])) == 0) return false;
  for (const char ch : url.substr(0, end)) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '+' && ch != '-' && ch != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view userAgent() {
  static const std::string ua = "zarn/" + std::string(lib::Version);
  return ua;
}

std::optional<std::string> httpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lib::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

lib::Result<std::string> withPath(std::string_view rawURL, std::string_view path) {
  if (!curlReady()) return lib::Error::New("libcurl could not be initialised");
  for (const char ch : rawURL) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      return lib::Errorf("parse {}: invalid control character in URL", lib::Quote(rawURL));
    }
  }
  // An address without "://" names no host. It is still an address, only one that no request
  // can reach: it is kept as it is, and every exchange with it fails (Do refuses it).
  if (!hasScheme(rawURL)) return std::string(rawURL);
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u) return lib::Error::New("out of memory");
  const std::string raw(rawURL);
  // Any scheme parses; one other than http or https fails when a request is sent.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return lib::Errorf("parse {}: {}", lib::Quote(rawURL), curl_url_strerror(rc));
  }
  const std::string p(path);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_PATH, p.c_str(), 0); rc != CURLUE_OK) {
    return lib::Errorf("set path of {}: {}", lib::Quote(rawURL), curl_url_strerror(rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return lib::Errorf("parse {}: {}", lib::Quote(rawURL), curl_url_strerror(rc));
  }
  const std::unique_ptr<char, curlStringDeleter> outOwner(out);
  return std::string(out);
}

httpClient::httpClient(std::chrono::milliseconds exchangeTimeout, std::size_t maxBodyBytes)
    : timeout(exchangeTimeout), maxBody(maxBodyBytes) {
  if (curlReady()) {
    handle = curl_easy_init();
    multi = curl_multi_init();
  }
}

httpClient::~httpClient() {
  if (multi != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi));
  if (handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle));
}

lib::Result<httpResponse> httpClient::Do(std::string_view method, const std::string& url,
                                         std::string_view body, std::string_view password,
                                         const httpOptions& opts) {
  const std::string what = fmt::format("{} {}", method, lib::Quote(url));
  if (handle == nullptr || multi == nullptr)
    return lib::Errorf("{}: libcurl could not be initialised", what);
  if (method != "GET" && method != "POST") return lib::Errorf("{}: unsupported method", what);
  // libcurl would guess "http://" for an address without a scheme; such an address reaches
  // nothing here.
  if (!hasScheme(url)) {
    return lib::Errorf("{}: unsupported protocol scheme: the address has no scheme and host", what);
  }
  CURL* c = static_cast<CURL*>(handle);
  // A reset clears the previous exchange's options but keeps its connection for reuse.
  curl_easy_reset(c);

  // The password goes into the header in base64, so no byte of it can end the header early.
  std::string auth = "Authorization: Basic ";
  const std::string credentials = ":" + std::string(password);
  auth += lib::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
  std::vector<const char*> lines = {auth.c_str(), "Content-Type:", "Accept:", "Expect:"};
  for (const std::string& h : opts.Headers) lines.push_back(h.c_str());
  curl_slist* headers = nullptr;
  for (const char* h : lines) {
    curl_slist* next = curl_slist_append(headers, h);
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return lib::Errorf("{}: out of memory", what);
    }
    headers = next;
  }
  const std::unique_ptr<curl_slist, slistDeleter> headersOwner(headers);

  httpResponse resp;
  bodySink sink{.body = &resp.body, .max = maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent().data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  if (const std::chrono::milliseconds limit = opts.Timeout.count() > 0 ? opts.Timeout : timeout;
      limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const auto rc = static_cast<CURLcode>(perform(opts.Stop));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this call's frame.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return lib::Error::WithCause(fmt::format("{}: stopped", what), errExchangeStopped);
  }
  if (rc != CURLE_OK) {
    std::string detail;
    if (sink.tooLarge) {
      detail = fmt::format("response body larger than {} bytes", maxBody);
    } else if (errbuf[0] != '\0') {
      detail = errbuf;
    } else {
      detail = curl_easy_strerror(rc);
    }
    std::string text = fmt::format("{}: {}", what, detail);
    if (status != 0) return lib::Error::WithCause(std::move(text), errReadBody);
    return lib::Error::New(std::move(text));
  }
  resp.status = status;
  return resp;
}

int httpClient::perform(const std::stop_token& stop) {
  CURL* c = static_cast<CURL*>(handle);
  CURLM* m = static_cast<CURLM*>(multi);
  if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  // A stop request wakes the wait below from the requesting thread; one that comes between the
  // check and the wait still makes the wait return at once.
  const std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (stop.stop_requested()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The wait is cut short by libcurl's own timers (the exchange's limit among them).
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // Removed mid-exchange, the transfer ends and its connection is closed; a finished one leaves
  // its connection in the multi handle's cache for the next exchange.
  curl_multi_remove_handle(m, c);
  return static_cast<int>(rc);
}

}  // namespace peer
