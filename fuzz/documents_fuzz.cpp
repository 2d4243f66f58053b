// The JSON documents a node and the hub read from outside: the model's records (hub replies,
// registration bodies) and the node's three state files (config.json, state.json,
// startup_count.json). The first byte picks the decoder, the rest is the document. Beyond not
// crashing: whatever decodes encodes to a document that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "m/peer.hpp"
#include "peer/link/local_config.hpp"

namespace {

template <class T, class Decode>
void roundTrip(std::string_view doc, Decode decode) {
  const lib::Result<T> first = decode(doc);
  if (!first.ok()) return;
  const std::string again = EncodeJSON(*first);
  const lib::Result<T> second = decode(again);
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      roundTrip<m::Peer>(doc, m::DecodePeer);
      break;
    case 1:  // also state.json
      roundTrip<m::NetworkState>(doc, m::DecodeNetworkState);
      break;
    case 2:
      roundTrip<m::PeerInitArgs>(doc, m::DecodePeerInitArgs);
      break;
    case 3: {
      // The first document must decode as the whole of what EncodeJSON writes for it.
      const lib::Result<m::PeerInitArgs> first = m::DecodeFirstPeerInitArgs(doc);
      if (first.ok()) {
        const lib::Result<m::PeerInitArgs> again = m::DecodePeerInitArgs(EncodeJSON(*first));
        if (!again.ok() || !(*again == *first)) std::abort();
      }
      break;
    }
    case 4:
      roundTrip<m::PeerInitResp>(doc, m::DecodePeerInitResp);
      break;
    case 5:
      roundTrip<peer::LocalConfig>(doc, peer::DecodeLocalConfig);
      break;
    case 6:
      roundTrip<peer::startupCount>(doc, peer::decodeStartupCount);
      break;
  }
  return 0;
}
