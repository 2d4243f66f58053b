#include "lib/acme/transport.hpp"
#include "lib/base/strings.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

#include "lib/acme/ossl.hpp"
#include "lib/base/os.hpp"

namespace acme {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// exchangeState is what the callbacks of one exchange fill in.
struct exchangeState {
  httpResponse resp;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool headersTooLarge = false;
  std::stop_token stop;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<exchangeState*>(user);
  std::size_t len = size * n;
  if (st->resp.body.size() + len > maxBodySize) {
    st->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  st->resp.body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<exchangeState*>(user);
  std::size_t len = size * n;
  // Header fields are bounded like the body: a server cannot make the client hold more.
  st->headerBytes += len;
  if (st->headerBytes > maxHeaderSize) {
    st->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  // A new status line starts a new header block (after a 1xx answer); keep only the last.
  if (line.starts_with("HTTP/")) {
    st->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  st->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<exchangeState*>(user);
  return st->stop.stop_requested() ? 1 : 0;
}

}  // namespace

std::string httpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lib::EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> httpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (lib::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

struct transport::impl {
  transportOptions opts;
  CURL* curl = nullptr;
  std::vector<x509Ptr> extraRoots;
  std::stop_token stop;

  ~impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // addRoots runs when libcurl has set up a TLS context with the system roots: the extra CA
  // certificates join them there, so that they add to the system roots instead of replacing
  // them (as CURLOPT_CAINFO would).
  static CURLcode addRoots(CURL*, void* sslCtx, void* user) {
    auto* self = static_cast<impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    for (const x509Ptr& c : self->extraRoots) {
      if (X509_STORE_add_cert(store, c.get()) != 1) {
        ERR_clear_error();  // already there: not a failure
      }
    }
    return CURLE_OK;
  }
};

transport::transport(std::unique_ptr<impl> q) : p(std::move(q)) {}
transport::~transport() = default;

lib::Result<std::unique_ptr<transport>> transport::New(transportOptions opts) {
  globalInit();
  auto p = std::make_unique<impl>();
  p->opts = std::move(opts);
  if (!p->opts.caFile.empty()) {
    auto text = lib::ReadFile(p->opts.caFile);
    if (!text.ok()) return text.error();
    bioPtr b = memBIO(*text);
    for (;;) {
      X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
      if (c == nullptr) break;
      p->extraRoots.emplace_back(c);
    }
    ERR_clear_error();
    if (p->extraRoots.empty()) {
      return lib::Errorf("CA file {}: no PEM certificate in it", p->opts.caFile);
    }
  }
  p->curl = curl_easy_init();
  if (p->curl == nullptr) return lib::Error::New("cannot make an HTTP client");
  if (!p->extraRoots.empty()) {
    // Checked once here, so that a libcurl without these options fails at start-up rather than
    // in the middle of an order. A cached trust store would be shared between transfers and
    // miss the extra roots, hence no cache.
    if (curl_easy_setopt(p->curl, CURLOPT_CA_CACHE_TIMEOUT, 0L) != CURLE_OK ||
        curl_easy_setopt(p->curl, CURLOPT_SSL_CTX_FUNCTION, &impl::addRoots) != CURLE_OK ||
        curl_easy_setopt(p->curl, CURLOPT_SSL_CTX_DATA, p.get()) != CURLE_OK) {
      return lib::Error::New("this libcurl cannot add trusted CA certificates");
    }
  }
  return std::unique_ptr<transport>(new transport(std::move(p)));
}

void transport::SetStop(std::stop_token stop) { p->stop = std::move(stop); }

lib::Result<httpResponse> transport::Get(const std::string& url) {
  return exchange("GET", url, {}, {});
}
lib::Result<httpResponse> transport::Head(const std::string& url) {
  return exchange("HEAD", url, {}, {});
}
lib::Result<httpResponse> transport::Post(const std::string& url, std::string_view body,
                                          std::string_view accept) {
  return exchange("POST", url, body, accept);
}

lib::Result<httpResponse> transport::exchange(std::string_view method, const std::string& url,
                                              std::string_view body, std::string_view accept) {
  CURL* c = p->curl;
  exchangeState st;
  st.stop = p->stop;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* fields = nullptr;
  std::string acceptField = accept.empty() ? std::string() : "Accept: " + std::string(accept);
  if (method == "POST") fields = curl_slist_append(fields, "Content-Type: application/jose+json");
  if (!acceptField.empty()) fields = curl_slist_append(fields, acceptField.c_str());

  // Reset drops the previous exchange's options (body, headers, method) and keeps its open
  // connection; every option this exchange needs is set again below.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(p->opts.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zarn-hub-acme/1");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!p->extraRoots.empty()) {
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &impl::addRoots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, p.get());
  }
  if (fields != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(fields);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (st.headersTooLarge) {
    return lib::Errorf("{} {}: response header larger than {} bytes", method, url, maxHeaderSize);
  }
  if (st.tooLarge) {
    return lib::Errorf("{} {}: response body larger than {} bytes", method, url, maxBodySize);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return lib::Errorf("{} {}: aborted", method, url);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return lib::Errorf("{} {}: {}", method, url, why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st.resp.status);
  return std::move(st.resp);
}

}  // namespace acme
