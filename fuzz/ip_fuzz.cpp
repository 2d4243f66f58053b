// The address fields an administrator types (stringToIP). Beyond not crashing: an accepted text
// gives no bytes, 4 bytes or 16 bytes, and the printed form of those bytes reads back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hub/ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ip = hub::stringToIP(text);
  if (!ip.ok()) return 0;
  const std::vector<std::uint8_t>& b = *ip;
  if (b.empty()) return 0;
  if (b.size() != 4 && b.size() != 16) std::abort();
  const std::string printed = hub::ipBytesTostring(b);
  const auto again = hub::stringToIP(printed);
  if (!again.ok() || *again != b) std::abort();
  return 0;
}
