// Addresses as the administrator reads and types them: the text form of a stored address for the
// pages, the parser of the address fields, and the template function map of the hub's pages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/template/template.hpp"

namespace hub {

// ipBytesTostring prints 4 bytes as dotted IPv4 ("10.51.50.0") and 16 bytes as IPv6 in its
// canonical short form ("fd00::1"; an IPv4-mapped address with its dotted tail,
// "::ffff:10.1.2.3"). Any other length, none included, prints as the empty text.
std::string ipBytesTostring(std::span<const std::uint8_t> in);

// stringToIP reads an address typed by the administrator. White space around it is ignored; an
// empty text gives no bytes and no error (no address). IPv4 is four decimal parts of 0 to 255
// without leading zeros and gives 4 bytes in network order; IPv6 text (an IPv4-mapped form too;
// a zone after '%' is accepted and dropped) gives 16 bytes. Anything else fails with
// ErrInvalidIPText and the text in quotes.
lib::Result<std::vector<std::uint8_t>> stringToIP(std::string_view in);

// templateFuncs is the function map of the hub's templates: "ipToString", which prints the
// address held by its one argument (a byte string, as binary JSON or as text) with
// ipBytesTostring; any other kind of argument prints nothing.
tmpl::FuncMap templateFuncs();

}  // namespace hub
