// Form and query parsing as the hub's handlers run it (ParseForm on a request whose method,
// content type, query and body come from the input), then FormScanner over the fields the hub's
// forms have, into every destination type it supports. Beyond not crashing: any parsed form,
// written back with QueryEscape, parses to the same form; a scanned integer prints as its text
// (no '+' or leading zeros), a failed scan leaves its destination alone, and a bool is whether
// the field is there.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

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

// canonical is the decimal form a scanned integer must print as: the text without a leading
// '+' and without leading zeros ("-0" is "0").
std::string canonical(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.empty()) return "0";
  return (negative ? "-" : "") + std::string(text);
}

// scanInt scans name into an integer of type T: on success the value prints as the field's
// text does; on failure the destination keeps its value.
template <class T>
void scanInt(const webutil::Form& form, const std::string& name) {
  T v = 7;
  const lib::Error err = webutil::FormScanner(form).Scan(name, v).Error();
  auto it = form.find(name);
  const std::string text = it == form.end() || it->second.empty() ? "" : it->second.front();
  if (err) {
    if (v != 7) std::abort();
    return;
  }
  if (!std::is_signed_v<T> && (text.empty() || text[0] == '+' || text[0] == '-')) std::abort();
  if (std::to_string(v) != canonical(text)) std::abort();
}

void scanAll(const webutil::Form& form, const std::string& extraName) {
  std::string s;
  bool b = false;
  float f = 0;
  double d = 0;
  // Each scan on a fresh scanner, so that every conversion runs even after another failed.
  for (const std::string& name : {std::string("Name"), std::string("Port"), std::string("PeerIP"),
                                  std::string("NetworkID"), extraName}) {
    (void)webutil::FormScanner(form).Scan(name, s).Error();
    if (webutil::FormScanner(form).Scan(name, b).Error() || b != form.contains(name)) {
      std::abort();
    }
    scanInt<std::int8_t>(form, name);
    scanInt<std::int16_t>(form, name);
    scanInt<std::int32_t>(form, name);
    scanInt<std::int64_t>(form, name);
    scanInt<std::uint8_t>(form, name);
    scanInt<std::uint16_t>(form, name);
    scanInt<std::uint32_t>(form, name);
    scanInt<std::uint64_t>(form, name);
    (void)webutil::FormScanner(form).Scan(name, f).Error();
    (void)webutil::FormScanner(form).Scan(name, d).Error();
  }
  // A scanner keeps its first error and the values scanned before it.
  webutil::FormScanner chain(form);
  std::uint16_t port = 0;
  std::uint8_t ip = 0;
  (void)chain.Scan("Name", s).Scan("Port", port).Scan("Relay", b).Scan("PeerIP", ip).Error();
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
