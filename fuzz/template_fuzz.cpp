// The template engine under hostile data. The first input byte picks the mode:
//   - even: the hub's real pages, rendered with records whose texts and byte strings come from
//     the input. Escaping must hold: the page has exactly as many raw < > " ' characters as the
//     same page rendered from the same records with those characters replaced by 'x' (a value
//     adds text, never markup).
//   - odd: template text from the input, parsed and run on data whose every text starts with
//     "<zq". Whatever parses and runs must not show "<zq" raw unless the template text itself
//     holds "zq".
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "embedded/hubTemplates.hpp"
#include "hub/ip.hpp"
#include "hub/pages.hpp"
#include "lib/base/log.hpp"
#include "lib/template/set.hpp"
#include "lib/template/template.hpp"

namespace {

// The rows that one input's pages draw on. peers must hold at least one entry, since renderAll
// takes its front for the single-peer pages.
struct records {
  db::Session session;
  db::Network net;
  std::vector<db::Peer> peers;
};

// Works on its own copy and swaps byte for byte, so `a<b"&` becomes `axbxx`. The length stays, and
// an empty text stays empty, so a template that tests a text for emptiness goes the same way in
// both renders.
std::string defang(std::string s) {
  for (char& c : s) {
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '&') c = 'x';
  }
  return s;
}

// Takes the records by value, so the caller's hostile ones stay intact. Only the text fields
// change; byte strings, numbers and flags are the same in both renders.
records defanged(records r) {
  r.session.SessionID = defang(r.session.SessionID);
  r.session.CSRF = defang(r.session.CSRF);
  r.net.Name = defang(r.net.Name);
  for (db::Peer& p : r.peers) {
    p.Name = defang(p.Name);
    p.APIKey = defang(p.APIKey);
  }
  return r;
}

// The results follow the order of the table below, so the same index in two calls means the same
// page.
std::vector<std::string> renderAll(const tmpl::TemplateSet& set, const records& r) {
  const db::Peer& first = r.peers.front();
  const std::pair<const char*, tmpl::Value> pages[] = {
      {"/sign-in.html", hub::sessionPage(r.session)},
      {"/admin-sign-out.html", hub::sessionPage(r.session)},
      {"/admin-network-list.html", hub::networkListPage(r.session, {r.net, r.net})},
      {"/admin-network-create.html", hub::sessionPage(r.session)},
      {"/admin-password-edit.html", hub::sessionPage(r.session)},
      {"/network/network-view.html", hub::networkPage(r.session, r.net, r.peers)},
      {"/network/network-delete.html", hub::networkPage(r.session, r.net, r.peers)},
      {"/network/peer-create.html", hub::peerCreatePage(r.session, r.net)},
      {"/network/peer-view.html", hub::peerPage(r.session, r.net, first)},
      {"/network/peer-edit.html", hub::peerPage(r.session, r.net, first)},
      {"/network/peer-delete.html", hub::peerPage(r.session, r.net, first)},
  };
  std::vector<std::string> out;
  for (const auto& [name, data] : pages) {
    // A page missing from the set aborts, so that a renamed template can't silently drop out of
    // the test.
    auto it = set.find(name);
    if (it == set.end()) std::abort();
    std::string html;
    // An error here is a finding too: no content of the records may make a real page fail.
    if (lib::Error err = it->second.Execute(html, data)) std::abort();
    out.push_back(std::move(html));
  }
  return out;
}

// '&' is left out of the count although defang replaces it: an escaped '<' becomes `&lt;`, so
// correct escaping itself adds ampersands to the hostile page only.
std::size_t markup(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return c == '<' || c == '>' || c == '"' || c == '\''; }));
}

void pages(FuzzedDataProvider& in) {
  // Loaded once per process, as the templates don't depend on the input; a failure to load is
  // therefore fatal.
  static const tmpl::TemplateSet set = [] {
    lib::SetLogSink([](std::string_view) {});
    auto s = tmpl::LoadTemplateSet(hub::templateFuncs(), embedded::hubTemplates());
    if (!s.ok()) std::abort();
    return std::move(*s);
  }();
  records r;
  r.session = {.SessionID = in.ConsumeRandomLengthString(40),
               .CSRF = in.ConsumeRandomLengthString(40),
               .SignedIn = in.ConsumeBool()};
  // Lengths 0 to 17 cover the 4 and 16 bytes of real addresses as well as lengths that no address
  // has.
  r.net = {.NetworkID = in.ConsumeIntegral<std::int64_t>(),
           .Name = in.ConsumeRandomLengthString(60),
           .Network = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 17))};
  // At least 1, for the front() in renderAll.
  const int n = in.ConsumeIntegralInRange<int>(1, 3);
  for (int i = 0; i < n; ++i) {
    db::Peer p;
    p.NetworkID = r.net.NetworkID;
    p.PeerIP = in.ConsumeIntegral<std::uint8_t>();
    p.Version = in.ConsumeIntegral<std::int64_t>();
    p.APIKey = in.ConsumeRandomLengthString(40);
    p.Name = in.ConsumeRandomLengthString(60);
    p.PublicIP = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 17));
    p.Port = in.ConsumeIntegral<std::uint16_t>();
    p.Relay = in.ConsumeBool();
    p.PubKey = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 33));
    p.PubSignKey = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 33));
    r.peers.push_back(std::move(p));
  }
  const std::vector<std::string> hostile = renderAll(set, r);
  const std::vector<std::string> tame = renderAll(set, defanged(r));
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // A Name of `a<b` written raw puts the hostile count one above the tame one; written as
    // `a&lt;b` it leaves both equal.
    if (markup(hostile[i]) != markup(tame[i])) std::abort();
  }
}

void text(FuzzedDataProvider& in) {
  static const tmpl::Value data = [] {
    tmpl::Value d = tmpl::Value::object();
    d["A"] = "<zq a='1' b=\"2\">&";
    d["U"] = "<zq javascript:alert(1)";
    d["L"] = tmpl::Value::array({"<zq1", "<zq2", tmpl::Value::object({{"N", "<zq3"}})});
    d["R"] = tmpl::Value::object({{"Name", "<zq</title>"}, {"X", "<zq'"}});
    // The same "<zq" marker as bytes, so that the binary kind of value is checked as well.
    d["B"] = tmpl::Value::binary({'<', 'z', 'q', 1, 2});
    d["I"] = 42;
    return d;
  }();
  const std::string tmpl = in.ConsumeRemainingBytesAsString();
  tmpl::Template t(hub::templateFuncs());
  // An error means only that the input is no valid template, which is no finding.
  if (t.Parse("fuzz", tmpl)) return;
  std::string out;
  // A template may parse and still fail on this data; its partial output isn't checked.
  if (t.Execute(out, data)) return;
  // A template `<zq{{.I}}` writes "<zq42" by its own text, so it proves nothing and is skipped;
  // `{{.A}}` has no "zq", so a raw "<zq" can only come from the data.
  if (tmpl.find("zq") == std::string::npos && out.find("<zq") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // FuzzedDataProvider takes integers from the end of the data, and gives 0 once it is used up, so
  // an empty input renders the real pages with empty texts and one peer.
  if (in.ConsumeIntegral<std::uint8_t>() % 2 == 0) {
    pages(in);
  } else {
    text(in);
  }
  return 0;
}
