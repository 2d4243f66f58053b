// The node's entry and start-up: the command line, the start-up sequence that loads or makes the
// local configuration and opens the TUN interface and the UDP socket, and the workers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "peer/hub_client.hpp"
#include "peer/io/udp_socket.hpp"
#include "peer/link/conn_reader.hpp"
#include "peer/link/globals.hpp"
#include "peer/link/if_reader.hpp"
#include "peer/link_reporter.hpp"
#include "peer/node_status.hpp"
#include "peer/replay_floors.hpp"

namespace peer {

// mainArgs is the command line; all three are required. The API key comes from -api-key,
// -api-key-file or $ZARN_API_KEY (see resolveAPIKey).
struct mainArgs {
  std::string NetName;     // -name
  std::string HubAddress;  // -hub-address
  std::string APIKey;      // -api-key
};

// apiKeyEnv is the environment variable the API key is taken from when no flag gives it.
inline constexpr const char* apiKeyEnv = "ZARN_API_KEY";

// resolveAPIKey picks the API key from exactly one source: the -api-key value (flagKey), else
// the first line of the -api-key-file (keyFile; trailing spaces, tabs, CR and LF trimmed), else
// env (the value of $ZARN_API_KEY, null when unset). Empty values count as not given. Giving
// both flags, an unreadable file and a file without a key are errors; no source at all gives an
// empty key, which the caller treats as a missing flag.
lib::Result<std::string> resolveAPIKey(const std::string& flagKey, const std::string& keyFile,
                                       const char* env);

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
  std::unique_ptr<statusWriter> status;
  std::unique_ptr<linkReporter> reporter;  // fed by the status writer
  std::unique_ptr<replayFloorWriter> floors;
  // Argv is the command line the program started with; a node that registered again while
  // running starts over with it.
  std::vector<std::string> Argv;

  // Run starts the 256 state machines, the readers, the multicast tasks (only without a public
  // address), the hub poller, the status writer, the link reporter and the received-counter
  // writer, and blocks
  // until SIGTERM or SIGINT: then it stores the received counters once more and ends the process
  // with status 0. When the hub poller has registered new keys it stores the counters too and
  // runs the program again in this process (same PID, command line and environment).
  [[noreturn]] void Run();
};

// newPeerMain runs the start-up sequence; every failure logs one line and exits with status 1.
peerMain newPeerMain(const mainArgs& args);

// Main parses the command line (usage and status 1 when a value is missing, status 2 for an
// unknown option, 0 for -h) and runs the node; with -status it prints the network's status
// file instead (only -name needed). It does not return.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace peer
