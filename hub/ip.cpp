// Address text for the administration pages and their forms.
#include "hub/ip.hpp"

#include <fmt/format.h>

#include "hub/errors.hpp"
#include "lib/base/addr_port.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/strings.hpp"

namespace hub {

std::string ipBytesTostring(std::span<const std::uint8_t> in) {
  // FromSlice judges by length alone and yields nothing unless there are 4 or 16 bytes.
  std::optional<lib::Addr> a = lib::Addr::FromSlice(in);
  if (!a) return {};
  return a->String();
}

lib::Result<std::vector<std::uint8_t>> stringToIP(std::string_view in) {
  const std::string_view text = lib::TrimSpace(in);
  if (text.empty()) return std::vector<std::uint8_t>{};
  // The error carries the quoted text for the reader and ErrInvalidIPText as its cause, so that
  // callers can match the kind without comparing texts.
  auto invalid = [&] {
    return lib::Error::WithCause(fmt::format("invalid IP address {}", lib::Quote(text)),
                                 ErrInvalidIPText);
  };

  std::optional<lib::Addr> a;
  if (text.find(':') == std::string_view::npos) {
    a = lib::Addr::Parse(text);  // strict dotted IPv4; a zone is refused here
    if (!a || !a->Is4()) return invalid();
    auto b = a->As4();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  std::string_view addr = text;
  // In "fe80::1%eth0" the '%' is at 7, so "fe80::1" is parsed; "fe80::1%" has an empty zone and is
  // refused.
  if (std::size_t pct = addr.find('%'); pct != std::string_view::npos) {
    // The zone names an interface of the typing host; the stored address cannot use it.
    if (pct + 1 == addr.size()) return invalid();
    addr = addr.substr(0, pct);
  }
  a = lib::Addr::Parse(addr);
  if (!a || !a->Is6()) return invalid();
  auto b = a->As16();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

tmpl::FuncMap templateFuncs() {
  tmpl::FuncMap funcs;
  // A wrong number of arguments is an error in the template itself and is returned as one; a value
  // of the wrong kind just prints nothing.
  funcs["ipToString"] = [](std::span<const tmpl::Value> args) -> lib::Result<tmpl::Value> {
    if (args.size() != 1) {
      return lib::Errorf("ipToString: wants 1 argument, got {}", args.size());
    }
    const tmpl::Value& v = args[0];
    if (v.is_binary()) return tmpl::Value(ipBytesTostring(v.get_binary()));
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      return tmpl::Value(ipBytesTostring(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
    }
    return tmpl::Value("");
  };
  return funcs;
}

}  // namespace hub
