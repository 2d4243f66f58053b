// The node's own configuration (its address byte, the network and its key pairs) and the
// start-up counter, with the JSON documents of config.json and startup_count.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "m/bytes.hpp"

namespace peer {

// LocalConfig is what registration with the hub produced: written once to config.json, read at
// every start, then copied into Globals and never changed.
struct LocalConfig {
  std::uint8_t LocalPeerIP = 0;  // this peer's address byte in the network's /24
  m::Bytes Network{};            // the network's IPv4 address, 4 bytes
  m::Bytes PubKey{};             // Curve25519 public key, 32 bytes
  m::Bytes PrivKey{};            // Curve25519 private key, 32 bytes
  m::Bytes PubSignKey{};         // Ed25519 public key, 32 bytes
  m::Bytes PrivSignKey{};        // Ed25519 private key, 64 bytes (seed and public key)

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

// startupCount is the content of startup_count.json: how many times the node has started.
struct startupCount {
  std::uint16_t Count = 0;

  friend bool operator==(const startupCount&, const startupCount&) = default;
};

// EncodeJSON writes the compact document of config.json or startup_count.json: the field names
// as keys in field order, byte strings as base64 (null when never set), no newline at the end.
std::string EncodeJSON(const LocalConfig& c);
std::string EncodeJSON(const startupCount& c);

// The decoders follow the rules of m's documents (m/peer.hpp): white space around the document
// only, an object, unknown keys ignored, keys matched ignoring ASCII case, null and missing
// fields zero, integers that fit, no value of the wrong type. On failure only the error returns.
// Key lengths are not checked here.
lib::Result<LocalConfig> DecodeLocalConfig(std::string_view doc);
lib::Result<startupCount> decodeStartupCount(std::string_view doc);

}  // namespace peer
