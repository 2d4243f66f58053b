// base64 (standard alphabet, "=" padding) and base32 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

std::string Base64Encode(std::span<const std::uint8_t> data);
// AppendBase64 appends the same text to out.
void AppendBase64(std::string& out, std::span<const std::uint8_t> data);
// Base64Decode reads padded standard base64; line breaks (\r, \n) are skipped. Anything else
// that is not of the alphabet, wrong padding, or a wrong length gives nothing.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

std::string Base32Encode(std::span<const std::uint8_t> data);

}  // namespace lib
