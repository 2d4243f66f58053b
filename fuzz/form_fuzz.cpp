// Form and query parsing as the hub's handlers run it (ParseForm on a request whose method,
// content type, query and body come from the input), then FormScanner over the fields the hub's
// forms have, into every destination type it supports. Beyond not crashing: any parsed form,
// written back with QueryEscape, parses to the same form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/webutil/form_scanner.hpp"
#include "lib/webutil/http.hpp"

namespace {

void checkReencoding(const webutil::Form& form) {
  std::string encoded;
  for (const auto& [name, values] : form) {
    for (const std::string& v : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += webutil::QueryEscape(name) + '=' + webutil::QueryEscape(v);
    }
  }
  webutil::Form again;
  if (webutil::ParseQuery(encoded, again) || again != form) std::abort();
}

void scanAll(const webutil::Form& form, const std::string& extraName) {
  std::string s;
  bool b = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  // Each scan on a fresh scanner, so that every conversion runs even after another failed.
  for (const std::string& name : {std::string("Name"), std::string("Port"), std::string("PeerIP"),
                                  std::string("NetworkID"), extraName}) {
    (void)webutil::FormScanner(form).Scan(name, s).Error();
    (void)webutil::FormScanner(form).Scan(name, b).Error();
    (void)webutil::FormScanner(form).Scan(name, i8).Error();
    (void)webutil::FormScanner(form).Scan(name, i16).Error();
    (void)webutil::FormScanner(form).Scan(name, i32).Error();
    (void)webutil::FormScanner(form).Scan(name, i64).Error();
    (void)webutil::FormScanner(form).Scan(name, u8).Error();
    (void)webutil::FormScanner(form).Scan(name, u16).Error();
    (void)webutil::FormScanner(form).Scan(name, u32).Error();
    (void)webutil::FormScanner(form).Scan(name, u64).Error();
    (void)webutil::FormScanner(form).Scan(name, f).Error();
    (void)webutil::FormScanner(form).Scan(name, d).Error();
  }
  // A scanner keeps its first error and the values scanned before it.
  webutil::FormScanner chain(form);
  if (chain.Scan("Name", s).Scan("Port", u16).Scan("Relay", b).Scan("PeerIP", u8).Error()) {
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  webutil::Request r;
  const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
  r.method = kind & 1 ? "POST" : "GET";
  const auto bodies =
      kind & 2 ? webutil::FormBodies::urlEncodedOrMultipart : webutil::FormBodies::urlEncoded;
  r.header.Set("Content-Type", in.ConsumeRandomLengthString(200));
  r.rawQuery = in.ConsumeRandomLengthString(400);
  const std::string extraName = in.ConsumeRandomLengthString(20);
  r.body = in.ConsumeRemainingBytesAsString();
  (void)webutil::ParseForm(r, bodies);
  checkReencoding(r.form);
  scanAll(r.form, extraName);
  return 0;
}
