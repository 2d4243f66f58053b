/*
 * Turns the node's configuration and start counter into JSON and back: the encoders drive a writer
 * key by key, and the decoders hand m::decodeJSON a reader that binds each key to a field.
 */
#include "peer/link/local_config.hpp"

#include "m/json.hpp"

namespace peer {

// A key spelled differently here and in readLocalConfig would not fail: unknown keys are ignored
// and missing ones read as zero, so the field would silently come back empty.
std::string EncodeJSON(const LocalConfig& c) {
  m::jsonWriter w;
  w.BeginObject();
  w.Key("LocalPeerIP").Uint(c.LocalPeerIP);
  w.Key("Network").ByteString(c.Network);
  w.Key("PubKey").ByteString(c.PubKey);
  w.Key("PrivKey").ByteString(c.PrivKey);
  w.Key("PubSignKey").ByteString(c.PubSignKey);
  w.Key("PrivSignKey").ByteString(c.PrivSignKey);
  w.EndObject();
  return w.Take();
}

std::string EncodeJSON(const startupCount& c) {
  m::jsonWriter w;
  w.BeginObject().Key("Count").Uint(c.Count).EndObject();
  return w.Take();
}

namespace {

lib::Error readLocalConfig(const m::jsonValue& v, std::string_view path, LocalConfig& c) {
  return m::jsonFields(v, path)
      .Field("LocalPeerIP", c.LocalPeerIP)
      .Field("Network", c.Network)
      .Field("PubKey", c.PubKey)
      .Field("PrivKey", c.PrivKey)
      .Field("PubSignKey", c.PubSignKey)
      .Field("PrivSignKey", c.PrivSignKey)
      .Err();
}

// The uint16_t type of Count sets the range: 65535 is read, 65536 is an error.
lib::Error readStartupCount(const m::jsonValue& v, std::string_view path, startupCount& c) {
  return m::jsonFields(v, path).Field("Count", c.Count).Err();
}

}  // namespace

lib::Result<LocalConfig> DecodeLocalConfig(std::string_view doc) {
  return m::decodeJSON<LocalConfig>(doc, readLocalConfig);
}

lib::Result<startupCount> decodeStartupCount(std::string_view doc) {
  return m::decodeJSON<startupCount>(doc, readStartupCount);
}

}  // namespace peer
