// m::Bytes: the byte strings of the network model (keys, addresses), which remember whether they
// were ever set, so that their JSON form keeps null and "" apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace m {

// Bytes is an immutable byte string that remembers whether it was ever set. The default value
// was never set and is written as JSON null; a value made from bytes, even from none, is set and
// is written as base64 ("" when empty). Code that uses the bytes sees both as empty; IsNull and
// the JSON form tell them apart.
//
// Equality compares the bytes and whether the value was set: Bytes() != Bytes(std::vector<
// std::uint8_t>{}). Equal values therefore always have the same JSON form.
class Bytes {
 public:
  Bytes() = default;                                                      // never set; Bytes{} too
  Bytes(std::vector<std::uint8_t> b) : set(true), bytes(std::move(b)) {}  // NOLINT: implicit
  Bytes(std::initializer_list<std::uint8_t> b) : set(true), bytes(b) {}
  explicit Bytes(std::span<const std::uint8_t> b) : set(true), bytes(b.begin(), b.end()) {}

  // IsNull reports whether the value was never set.
  bool IsNull() const { return !set; }
  std::size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::vector<std::uint8_t>::const_iterator begin() const { return bytes.begin(); }
  std::vector<std::uint8_t>::const_iterator end() const { return bytes.end(); }
  std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
  operator std::span<const std::uint8_t>() const { return bytes; }  // NOLINT: implicit

  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  bool set = false;
  std::vector<std::uint8_t> bytes;
};

}  // namespace m
