/*
 * Converts bytes to base64 and base32 text, and base64 text back to bytes. Both encoders pack a
 * group of input bytes into one integer (3 bytes for base64, 5 for base32), then cut it into 6-bit
 * or 5-bit indexes into an alphabet. Base64Decode runs the other way through a reverse table
 * computed at compile time from the same alphabet, so the two directions cannot disagree.
 */
#include "lib/base/encoding.hpp"

#include <array>

namespace lib {
namespace {

constexpr std::string_view b64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view b32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<std::int8_t, 256> b64Values = [] {
  std::array<std::int8_t, 256> t{};
  // -1 marks characters outside the alphabet; zero would not do, since it is the value of 'A'.
  t.fill(-1);
  for (std::size_t i = 0; i < b64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(b64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  std::size_t at = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The pointer is taken
  // after the resize, which may move the buffer.
  out.resize(at + (data.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 |
                      static_cast<std::uint32_t>(data[i + 1]) << 8 | data[i + 2];
    *o++ = b64Alphabet[v >> 18 & 63];
    *o++ = b64Alphabet[v >> 12 & 63];
    *o++ = b64Alphabet[v >> 6 & 63];
    *o++ = b64Alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    *o++ = b64Alphabet[v >> 18 & 63];
    *o++ = b64Alphabet[v >> 12 & 63];
    *o++ = rest == 2 ? b64Alphabet[v >> 6 & 63] : '=';
    *o++ = '=';
  }
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::array<std::uint8_t, 4> quad{};
  std::size_t n = 0;  // characters in the current quantum, padding included
  std::size_t pad = 0;
  bool done = false;  // a padded quantum ends the text
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (done) return std::nullopt;
    if (c == '=') {
      // Padding may stand only third or fourth in a quantum, since one character carries just 6
      // bits, less than a byte.
      if (n < 2) return std::nullopt;
      ++pad;
    } else {
      std::int8_t v = b64Values[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return std::nullopt;
      quad[n] = static_cast<std::uint8_t>(v);
    }
    if (++n < 4) continue;
    std::uint32_t v =
        static_cast<std::uint32_t>(quad[0]) << 18 | static_cast<std::uint32_t>(quad[1]) << 12 |
        static_cast<std::uint32_t>(pad < 2 ? quad[2] : 0) << 6 | (pad < 1 ? quad[3] : 0u);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    done = pad > 0;
    n = 0;
    quad = {};
  }
  // Text that ends inside a quantum, such as "Zg=", is refused.
  if (n != 0) return std::nullopt;
  return out;
}

std::string Base32Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < data.size(); i += 5) {
    std::size_t len = std::min<std::size_t>(5, data.size() - i);
    std::uint64_t v = 0;
    // Missing bytes count as zeros, so the shifts below always work on 40 bits.
    for (std::size_t j = 0; j < 5; ++j) v = v << 8 | (j < len ? data[i + j] : 0u);
    // 1..5 input bytes give 2, 4, 5, 7 or 8 significant characters.
    static constexpr std::array<std::size_t, 6> chars = {0, 2, 4, 5, 7, 8};
    for (std::size_t k = 0; k < 8; ++k) {
      // For "f" (0x66) the shifts by 35 and 30 give 12 and 24, "MY", followed by six '='.
      out += k < chars[len] ? b32Alphabet[v >> (35 - 5 * k) & 31] : '=';
    }
  }
  return out;
}

}  // namespace lib
