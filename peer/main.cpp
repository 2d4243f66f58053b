#include "peer/main.hpp"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/flag.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/base/quote.hpp"
#include "peer/io/host_net.hpp"
#include "peer/io/tun.hpp"
#include "peer/link/multicast.hpp"
#include "peer/link/remote.hpp"
#include "peer/link/remote_fsm.hpp"
#include "peer/state_files.hpp"

namespace peer {
namespace {

// maxNetNameBytes is the longest interface name Linux takes (IFNAMSIZ less the terminator).
constexpr std::size_t maxNetNameBytes = 15;

// localAddrOf is the local peer's public address: its PublicIP as IPv4 (4 bytes) or IPv6 (16
// bytes, a v4-mapped one kept as it is) with its port; none for any other length.
lib::AddrPort localAddrOf(const m::Peer& p) {
  std::optional<lib::Addr> a = lib::Addr::FromSlice(p.PublicIP);
  if (!a) return {};
  return {*a, p.Port};
}

}  // namespace

lib::Error checkNetName(std::string_view name) {
  const auto bad = [](unsigned char c) { return c <= ' ' || c == 0x7f || c == ':'; };
  bool badChar = false;
  for (char c : name) badChar = badChar || bad(static_cast<unsigned char>(c));
  if (name.empty() || name.size() > maxNetNameBytes || name.find('/') != std::string_view::npos ||
      name == "." || name == "..") {
    return lib::Errorf(
        "Invalid network name {}: must be 1 to 15 bytes, without \"/\", and not \".\" or \"..\"",
        lib::Quote(name));
  }
  // An interface name holds no white space, control bytes or ":" (the kernel refuses them, or
  // takes them for an alias), so the check is made before anything else can fail later.
  if (badChar) {
    return lib::Errorf(
        "Invalid network name {}: an interface name cannot hold white space, control bytes, "
        "\"/\" or \":\"",
        lib::Quote(name));
  }
  return {};
}

lib::Result<std::string> resolveAPIKey(const std::string& flagKey, const std::string& keyFile,
                                       const char* env) {
  if (!flagKey.empty() && !keyFile.empty()) {
    return lib::Error::New("Give the API key with -api-key or with -api-key-file, not both");
  }
  if (!flagKey.empty()) return flagKey;
  if (keyFile.empty()) return std::string(env != nullptr ? env : "");

  lib::Result<std::string> doc = lib::ReadFile(keyFile);
  if (!doc.ok()) return lib::Error::Wrap("Failed to read API key file", doc.error());
  std::string key = doc->substr(0, doc->find('\n'));
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
    key.pop_back();
  }
  if (key.empty()) {
    return lib::Errorf("No API key in the first line of {}", lib::Quote(keyFile));
  }
  return key;
}

namespace {

// registerAnew makes new keys and registers them, once the local checks have passed: the TUN
// interface is created (and kept, unconfigured, for the rest of the start) and, when the port is
// already known from a stored state, the UDP port is bound. A start that cannot have its
// interface or its port so stops before the hub changes anything.
void registerAnew(const mainArgs& args, std::uint16_t knownPort, bool portKnown,
                  createdInterface& iface, std::unique_ptr<udpSocket>& conn) {
  lib::Logf("[Main] Initializing...");
  lib::Result<createdInterface> created = createInterface(args.NetName);
  if (!created.ok()) lib::Fatalf("Failed to open interface: {}", created.error());
  iface = std::move(*created);
  if (portKnown) {
    lib::Result<std::unique_ptr<udpSocket>> c = udpSocket::Listen(knownPort);
    if (!c.ok()) lib::Fatalf("Failed to open UDP port: {}", c.error());
    conn = std::move(*c);
  }
  initPeerWithHub(args);
}

}  // namespace

peerMain newPeerMain(const mainArgs& args) {
  if (lib::Error err = checkStateDirs(args.NetName)) lib::Fatalf("{}", err);

  createdInterface created;
  std::unique_ptr<udpSocket> earlyConn;
  bool registered = false;

  // Any failure to load config.json, a missing file as much as a malformed one, registers anew.
  auto [conf, confErr] = loadPeerConfig(args.NetName);
  if (confErr) {
    lib::Logf("[Main] Failed to load configuration: {}", confErr);
    registerAnew(args, 0, false, created, earlyConn);
    registered = true;
    std::tie(conf, confErr) = loadPeerConfig(args.NetName);
    if (confErr) lib::Fatalf("Failed to load configuration: {}", confErr);
  } else {
    // The start-up count keeps the counters of one key pair from repeating: without a count
    // that can be trusted (missing, unreadable, or used up), the nonces of the earlier runs are
    // unknown, and only new keys are safe.
    auto [count, countErr] = loadStartupCount(args.NetName);
    if (countErr || count == 65535) {
      if (countErr) {
        lib::Logf("[Main] Startup count lost ({}): registering again with new keys", countErr);
      } else {
        lib::Logf("[Main] Startup count used up: registering again with new keys");
      }
      // The stored state names the local peer's port: it is bound before registering.
      auto [old, oldErr] = loadNetworkState(args.NetName);
      const std::shared_ptr<const m::Peer> self = oldErr ? nullptr : old.Peers[conf.LocalPeerIP];
      registerAnew(args, self != nullptr ? self->Port : 0, self != nullptr, created, earlyConn);
      registered = true;
      std::tie(conf, confErr) = loadPeerConfig(args.NetName);
      if (confErr) lib::Fatalf("Failed to load configuration: {}", confErr);
    }
  }

  auto [state, stateErr] = loadNetworkState(args.NetName);
  if (stateErr) lib::Fatalf("Failed to load network state: {}", stateErr);

  // A stored network is checked again (registration checked a new one): the host's own
  // networks may have changed since it was stored.
  if (!registered) {
    if (lib::Error err = checkHostNetwork(conf.Network, args.NetName)) lib::Fatalf("{}", err);
  }

  // The count is raised and stored before anything is opened, so that every run's trace IDs
  // and counters lie above those of the runs before it, even of runs that failed later. New keys
  // start a new count.
  auto [count, countErr] = loadStartupCount(args.NetName);
  if (registered && (countErr || count == 65535)) {
    count = 0;
  } else {
    if (countErr && !countErr.Is(lib::ErrNotExist)) {
      lib::Fatalf("Failed to load startup count: {}", countErr);
    }
    if (count == 65535) lib::Fatalf("Startup counter overflow.");
  }
  ++count;
  if (lib::Error err = storeStartupCount(args.NetName, count)) {
    lib::Fatalf("Failed to write startup count: {}", err);
  }

  peerMain pm;
  lib::Result<std::unique_ptr<tunDevice>> iface =
      created.Valid() ? configureInterface(std::move(created), conf.Network, conf.LocalPeerIP)
                      : openInterface(conf.Network, conf.LocalPeerIP, args.NetName);
  if (!iface.ok()) lib::Fatalf("Failed to open interface: {}", iface.error());
  pm.iface = std::move(*iface);

  const std::shared_ptr<const m::Peer> local = state.Peers[conf.LocalPeerIP];
  if (local == nullptr) lib::Fatalf("Local peer not found in network state.");

  // ":<port>" names every local address; a 16-bit port always resolves, so there is no
  // resolution failure to report.
  lib::Logf("[Main] Listening on :{}...", local->Port);
  if (earlyConn != nullptr && earlyConn->LocalPort() == local->Port) {
    pm.conn = std::move(earlyConn);
  } else {
    earlyConn.reset();
    lib::Result<std::unique_ptr<udpSocket>> conn = udpSocket::Listen(local->Port);
    if (!conn.ok()) lib::Fatalf("Failed to open UDP port: {}", conn.error());
    pm.conn = std::move(*conn);
  }

  pm.storage = std::make_unique<globalsStorage>();
  pm.globals = NewGlobals(*pm.storage, conf, count, localAddrOf(*local), *pm.conn, *pm.iface);

  // The replay windows start above what the previous run accepted. Without the file (a first
  // start) they start empty; a damaged one is reported and left to be overwritten.
  const std::string floorsPath = replayFloorsPath(args.NetName);
  auto [floors, floorsErr] = loadReplayFloors(floorsPath);
  if (floorsErr && !floorsErr.Is(lib::ErrNotExist)) {
    lib::Logf("[Main] Failed to load received counters: {}", floorsErr);
  }
  RestoreReplayFloors(pm.globals, floors);
  pm.floors = std::make_unique<replayFloorWriter>(pm.globals, floorsPath, floors);

  lib::Result<std::unique_ptr<HubPoller>> poller =
      NewHubPoller(pm.globals, args.NetName, args.HubAddress, args.APIKey);
  if (!poller.ok()) lib::Fatalf("Failed to create hub poller: {}", poller.error());
  pm.hubPoller = std::move(*poller);

  pm.status = std::make_unique<statusWriter>(pm.globals, args.NetName, local->Name,
                                             nodeStatusPath(args.NetName));
  // The URL parsed for the poller, so it parses here too.
  lib::Result<std::unique_ptr<linkReporter>> reporter =
      linkReporter::New(*pm.globals.Clock, args.HubAddress, args.APIKey);
  if (!reporter.ok()) lib::Fatalf("Failed to create link reporter: {}", reporter.error());
  pm.reporter = std::move(*reporter);
  pm.status->SetObserver([r = pm.reporter.get()](const nodeStatus& s) { r->Offer(s); });
  pm.status->WatchHub(&pm.hubPoller->Status());
  // This run supersedes the record of an earlier stop; if the reason holds, it stops again.
  if (lib::Error err = removeStopRecord(args.NetName)) lib::Logf("[Main] {}", err);
  pm.ifReader = std::make_unique<IFReader>(NewIFReader(pm.globals));
  pm.connReader = NewConnReader(pm.globals, *pm.conn);
  return pm;
}

namespace {

// startOver runs this program again in this process, with argv and the environment it has: the
// image that follows opens everything anew (every descriptor is close-on-exec) and reads the new
// config.json. It returns only by ending the process after a failure.
[[noreturn]] void startOver(const std::vector<std::string>& argv, const sigset_t& stopSignals) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The new image inherits this thread's mask: it must get SIGTERM and SIGINT during its start.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  ::execv("/proc/self/exe", args.data());
  lib::Fatalf("Failed to start over: exec /proc/self/exe: {}", std::strerror(errno));
}

}  // namespace

void peerMain::Run() {
  // SIGTERM and SIGINT wait for this thread: every worker inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  hubPoller->Restart = [this, stopSignals] {
    // As at a clean stop, the next image must know every counter accepted up to here.
    if (lib::Error err = floors->Flush()) {
      lib::Logf("[Main] Failed to write received counters: {}", err);
    }
    lib::Logf("[Main] Starting over with the new keys.");
    startOver(Argv, stopSignals);
  };

  // The workers run until the process ends; nothing joins them, and everything they use lives
  // in this peerMain, which Run never leaves.
  for (std::atomic<Remote*>& cell : *globals.RemotePeers) {
    std::thread([fsm = newRemoteFSM(*cell.load(std::memory_order_acquire))] {
      fsm->Run();
    }).detach();
  }
  std::thread([r = ifReader.get()] { r->Run(); }).detach();
  std::thread([r = connReader.get()] { r->Run(); }).detach();
  if (!globals.LocalAddrValid) {
    std::thread([ip = globals.LocalPeerIP, key = globals.PrivSignKey] {
      RunMCWriter(ip, key);
    }).detach();
    std::thread([g = globals] { RunMCReader(g); }).detach();
  }
  std::thread([p = hubPoller.get()] { p->Run(); }).detach();
  std::thread([w = status.get()] { w->Run(); }).detach();
  std::thread([r = reporter.get()] { r->Run(); }).detach();
  // The counts of suppressed log lines come once a second, also after a flood has stopped.
  std::thread([l = globals.LogLimits] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      l->Flush();
    }
  }).detach();
  std::thread([w = floors.get()] { w->Run(); }).detach();

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  // A clean stop: the next start must know every counter accepted up to here.
  lib::Logf("[Main] Stopping on signal {}.", sig);
  if (lib::Error err = floors->Flush())
    lib::Logf("[Main] Failed to write received counters: {}", err);
  std::_Exit(0);
}

void Main(int argc, char** argv) {
  // The logger prints bare lines to standard error: no date, time or source.
  lib::SetLogSink({});

  mainArgs args;
  lib::FlagSet flags(argc > 0 ? argv[0] : "zarn");
  flags.String("name", &args.NetName, "[REQUIRED] The network name.");
  flags.String("hub-address", &args.HubAddress, "[REQUIRED] The hub address.");
  flags.String("api-key", &args.APIKey, "[REQUIRED] The node's API key.");
  std::string apiKeyFile;
  flags.String("api-key-file", &apiKeyFile,
               "Read the API key from the first line of this file instead of -api-key; without "
               "either flag the key comes from the environment variable ZARN_API_KEY.");
  bool status = false;
  flags.Bool("status", &status,
             "Print the peers of the network's node from its status file and exit; needs only "
             "-name.");
  bool statusAsJSON = false;
  flags.Bool("json", &statusAsJSON, "With -status: print the status as a JSON document.");
  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (status) {
    if (args.NetName.empty()) {
      flags.PrintUsage();
      std::exit(1);
    }
    if (lib::Error err = checkNetName(args.NetName)) lib::Fatalf("{}", err);
    std::exit(printStatus(args.NetName, statusAsJSON));
  }

  // The key is read before anything else is: a bad source ends the start with nothing written.
  lib::Result<std::string> key = resolveAPIKey(args.APIKey, apiKeyFile, std::getenv(apiKeyEnv));
  if (!key.ok()) lib::Fatalf("{}", key.error());
  args.APIKey = std::move(*key);

  if (args.NetName.empty() || args.HubAddress.empty() || args.APIKey.empty()) {
    flags.PrintUsage();
    std::exit(1);
  }
  // The name becomes a directory under ~/.zarn and the interface's name: refuse one that
  // could be neither before anything is read or written.
  if (lib::Error err = checkNetName(args.NetName)) lib::Fatalf("{}", err);

  peerMain pm = newPeerMain(args);
  pm.Argv.assign(argv, argv + argc);
  pm.Run();
}

}  // namespace peer
