// hub_seed ROOT_DIR: makes the hub database in ROOT_DIR with one network ("bench", 10.99.0.0/24)
// of 254 registered peers, and prints the API key of peer 1, for the fetch-state benchmark.
#include <cstdio>
#include <string>
#include <vector>

#include "hub/api/api.hpp"
#include "lib/base/log.hpp"

// Opens db.sqlite3 under ROOT_DIR through the hub's API, creates the network, then creates and
// registers its peers one by one. The network comes first because each peer carries its NetworkID.
// Errors go to lib::Fatalf; the key goes to stdout.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT_DIR\n", argv[0]);
    return 2;
  }
  auto a = api::New(std::string(argv[1]) + "/db.sqlite3");
  if (!a.ok()) lib::Fatalf("{}", a.error());
  api::API& hub = **a;

  db::Network net{.Name = "bench", .Network = {10, 99, 0, 0}};
  if (lib::Error err = hub.Network_Create(net)) lib::Fatalf("network: {}", err);
  std::string key;
  for (int ip = 1; ip <= 254; ++ip) {
    const auto b = static_cast<std::uint8_t>(ip);
    db::Peer p{.NetworkID = net.NetworkID,
               .PeerIP = b,
               .Name = "peer-" + std::to_string(ip),
               .PublicIP = ip % 4 == 0 ? std::vector<std::uint8_t>{192, 0, 2, b}
                                       : std::vector<std::uint8_t>{},
               .Port = static_cast<std::uint16_t>(40000 + ip),
               .Relay = ip % 16 == 0};
    if (lib::Error err = hub.Peer_CreateNew(p)) lib::Fatalf("peer {}: {}", ip, err);
    // Filler keys, distinct per peer: peer 1 gets 32 bytes of 1 and 32 of 254.
    m::PeerInitArgs keys{.EncPubKey = m::Bytes(std::vector<std::uint8_t>(32, b)),
                         .PubSignKey = m::Bytes(std::vector<std::uint8_t>(32, 255 - b))};
    if (lib::Error err = hub.Peer_Init(p, keys)) lib::Fatalf("register {}: {}", ip, err);
    if (ip == 1) key = p.APIKey;
  }
  std::printf("%s\n", key.c_str());
  return 0;
}
