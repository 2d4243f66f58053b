/*
 * Turns the network records into JSON and back. Each EncodeJSON overload creates its own
 * jsonWriter, and the private write functions fill it, so a nested record is written by the same
 * code as a standalone one. Decoding mirrors this: a read function per record names its fields,
 * and decodeJSON runs it on the parsed document. Nested readers receive the path so far, which
 * lets an error name the exact field. A key has to be spelled the same on both sides.
 */
#include "m/peer.hpp"

#include <algorithm>

#include "m/json.hpp"

namespace m {

bool operator==(const NetworkState& a, const NetworkState& b) {
  for (std::size_t i = 0; i < networkSize; ++i) {
    const std::shared_ptr<const Peer>& x = a.Peers[i];
    const std::shared_ptr<const Peer>& y = b.Peers[i];
    // The same pointer on both sides settles the entry without reading the record; this also
    // covers two nulls. Past this line at most one of them is null.
    if (x == y) continue;
    if (x == nullptr || y == nullptr || !(*x == *y)) return false;
  }
  return true;
}

// ---- writing ----

namespace {

void writePeer(jsonWriter& w, const Peer& p) {
  w.BeginObject();
  w.Key("PeerIP").Uint(p.PeerIP);
  w.Key("Version").Int(p.Version);
  w.Key("Name").String(p.Name);
  w.Key("PublicIP").ByteString(p.PublicIP);
  w.Key("Port").Uint(p.Port);
  w.Key("Relay").Bool(p.Relay);
  w.Key("PubKey").ByteString(p.PubKey);
  w.Key("PubSignKey").ByteString(p.PubSignKey);
  w.EndObject();
}

void writeNetworkState(jsonWriter& w, const NetworkState& s) {
  w.BeginObject();
  w.Key("Peers").BeginArray();
  for (const std::shared_ptr<const Peer>& p : s.Peers) {
    // An absent peer still takes up an element, because the position in the array is the peer's
    // index.
    if (p == nullptr) {
      w.Null();
    } else {
      writePeer(w, *p);
    }
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string EncodeJSON(const Peer& p) {
  jsonWriter w;
  writePeer(w, p);
  return w.Take();
}

std::string EncodeJSON(const NetworkState& s) {
  jsonWriter w;
  writeNetworkState(w, s);
  return w.Take();
}

std::string EncodeJSON(const PeerInitArgs& a) {
  jsonWriter w;
  w.BeginObject();
  w.Key("EncPubKey").ByteString(a.EncPubKey);
  w.Key("PubSignKey").ByteString(a.PubSignKey);
  w.EndObject();
  return w.Take();
}

std::string EncodeJSON(const PeerInitResp& r) {
  jsonWriter w;
  w.BeginObject();
  w.Key("PeerIP").Uint(r.PeerIP);
  w.Key("Network").ByteString(r.Network);
  // The key goes out first, and writeNetworkState then supplies its value; nothing may be written
  // between the two.
  w.Key("NetworkState");
  writeNetworkState(w, r.NetworkState);
  w.EndObject();
  return w.Take();
}

// ---- reading ----

namespace {

lib::Error readPeer(const jsonValue& v, std::string_view path, Peer& p) {
  return jsonFields(v, path)
      .Field("PeerIP", p.PeerIP)
      .Field("Version", p.Version)
      .Field("Name", p.Name)
      .Field("PublicIP", p.PublicIP)
      .Field("Port", p.Port)
      .Field("Relay", p.Relay)
      .Field("PubKey", p.PubKey)
      .Field("PubSignKey", p.PubSignKey)
      .Err();
}

// readPeers reads the first 256 elements of a Peers array; later elements are not looked at.
lib::Error readPeers(const jsonValue& v, std::string_view path,
                     std::array<std::shared_ptr<const Peer>, networkSize>& peers) {
  if (v.kind != jsonValue::Kind::array) return jsonTypeError(path, "an array", v);
  // With 300 elements n is 256, which keeps peers[i] in range; with 2 it is 2 and the other
  // entries are not touched.
  std::size_t n = std::min(v.elements.size(), networkSize);
  for (std::size_t i = 0; i < n; ++i) {
    const jsonValue& e = v.elements[i];
    if (e.IsNull()) continue;
    // The record is filled while it is still mutable and becomes const once it is moved into
    // peers, so a peer that fails to parse is never stored.
    auto p = std::make_shared<Peer>();
    // The index joins the path here, so a bad PeerIP in element 4 is reported as Peers[4].PeerIP.
    // The first bad element ends the reading.
    if (lib::Error err = readPeer(e, jsonIndexPath(path, i), *p)) return err;
    peers[i] = std::move(p);
  }
  return {};
}

lib::Error readNetworkState(const jsonValue& v, std::string_view path, NetworkState& s) {
  return jsonFields(v, path).Field("Peers", s.Peers, readPeers).Err();
}

lib::Error readPeerInitArgs(const jsonValue& v, std::string_view path, PeerInitArgs& a) {
  return jsonFields(v, path)
      .Field("EncPubKey", a.EncPubKey)
      .Field("PubSignKey", a.PubSignKey)
      .Err();
}

lib::Error readPeerInitResp(const jsonValue& v, std::string_view path, PeerInitResp& r) {
  return jsonFields(v, path)
      .Field("PeerIP", r.PeerIP)
      .Field("Network", r.Network)
      .Field("NetworkState", r.NetworkState, readNetworkState)
      .Err();
}

}  // namespace

lib::Result<Peer> DecodePeer(std::string_view doc) { return decodeJSON<Peer>(doc, readPeer); }

lib::Result<NetworkState> DecodeNetworkState(std::string_view doc) {
  return decodeJSON<NetworkState>(doc, readNetworkState);
}

lib::Result<PeerInitArgs> DecodePeerInitArgs(std::string_view doc) {
  return decodeJSON<PeerInitArgs>(doc, readPeerInitArgs);
}

// Differs from DecodePeerInitArgs only in jsonRest::ignore; the reader and its field checks are
// the same.
lib::Result<PeerInitArgs> DecodeFirstPeerInitArgs(std::string_view doc) {
  return decodeJSON<PeerInitArgs>(doc, readPeerInitArgs, jsonRest::ignore);
}

lib::Result<PeerInitResp> DecodePeerInitResp(std::string_view doc) {
  return decodeJSON<PeerInitResp>(doc, readPeerInitResp);
}

}  // namespace m
