// The node's entry and start-up: the command line, the start-up sequence that loads or makes the
// local configuration and opens the TUN interface and the UDP socket, and the workers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "peer/conn_reader.hpp"
#include "peer/globals.hpp"
#include "peer/hub_client.hpp"
#include "peer/if_reader.hpp"
#include "peer/udp_socket.hpp"

namespace peer {

// mainArgs is the command line; all three are required.
struct mainArgs {
  std::string NetName;     // -name
  std::string HubAddress;  // -hub-address
  std::string APIKey;      // -api-key
};

// checkNetName refuses a network name that cannot be one path component and an interface name:
// empty, longer than 15 bytes, containing "/", "." or "..".
lib::Error checkNetName(std::string_view name);

// peerMain is the started node: Globals and its three workers, with the objects they share.
struct peerMain {
  std::unique_ptr<globalsStorage> storage;
  std::unique_ptr<tunDevice> iface;
  std::unique_ptr<udpSocket> conn;
  Globals globals;
  std::unique_ptr<IFReader> ifReader;
  std::unique_ptr<ConnReader> connReader;
  std::unique_ptr<HubPoller> hubPoller;

  // Run starts the 256 state machines, the readers, the multicast tasks (only without a public
  // address) and the hub poller, and blocks forever.
  [[noreturn]] void Run();
};

// newPeerMain runs the start-up sequence; every failure logs one line and exits with status 1.
peerMain newPeerMain(const mainArgs& args);

// Main parses the command line (usage and status 1 when a value is missing, status 2 for an
// unknown option, 0 for -h) and runs the node. It does not return.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace peer
