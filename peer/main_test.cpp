#include "peer/main.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/os.hpp"
#include "peer/node_status.hpp"
#include "peer/peertest/fake_hub.hpp"
#include "peer/state_files.hpp"
#include "peer/wire/cipher.hpp"

namespace peer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool isRoot() { return ::geteuid() == 0; }

// runResult is how a run of the program ended: its exit status (-1 when the test ended it) and
// what it wrote to standard error and standard output, together.
struct runResult {
  int status = -1;
  std::string err;
};

// runZarn runs the built program with HOME set to home and waits for its end, for limit, or
// until its standard error holds untilText, whichever comes first; then it is killed. With
// netns the program runs in a network namespace of its own (when root), so that the interface
// it opens vanishes with it and the host's network is never touched. The API key variable of
// the test's own environment never reaches the program; apiKeyEnvValue sets it.
// inChild, when given, runs in the child just before the program is started (it may enter a
// namespace or drop privileges; it must not allocate).
runResult runZarn(const std::vector<std::string>& args, const std::string& home, bool netns,
                  const std::string& untilText = "",
                  std::chrono::milliseconds limit = std::chrono::seconds(20),
                  const char* apiKeyEnvValue = nullptr, void (*inChild)(int) = nullptr,
                  int inChildArg = -1) {
  std::vector<std::string> argv;
  if (netns && isRoot()) argv = {"/usr/bin/unshare", "--net"};
  argv.push_back(ZARN_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::setenv("HOME", home.c_str(), 1);
    if (apiKeyEnvValue != nullptr) {
      ::setenv(apiKeyEnv, apiKeyEnvValue, 1);
    } else {
      ::unsetenv(apiKeyEnv);
    }
    if (inChild != nullptr) inChild(inChildArg);
    ::execv(cargv[0], cargv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);

  runResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!untilText.empty() && r.err.find(untilText) != std::string::npos) break;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  if (!ended) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// nodeHome is a HOME for one run of the program; its state files are written and read through
// the node's own functions, with HOME pointing at it for the moment of the call.
class nodeHome {
 public:
  std::string Path() const { return dir.Path(); }
  bool Empty() const { return std::filesystem::is_empty(dir.Path()); }

  template <class F>
  auto With(F f) const {
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", dir.Path().c_str(), 1);
    auto r = f();
    ::setenv("HOME", saved.c_str(), 1);
    return r;
  }

  // writeConfig stores a config.json for address byte ip in 10.7.7.0/24.
  void writeConfig(const std::string& net, std::uint8_t ip) const {
    const cryptoKeys k = generateKeys();
    LocalConfig c;
    c.LocalPeerIP = ip;
    c.Network = m::Bytes{10, 7, 7, 0};
    c.PubKey = m::Bytes(std::span<const std::uint8_t>(k.PubKey));
    c.PrivKey = m::Bytes(std::span<const std::uint8_t>(k.PrivKey));
    c.PubSignKey = m::Bytes(std::span<const std::uint8_t>(k.PubSignKey));
    c.PrivSignKey = m::Bytes(std::span<const std::uint8_t>(k.PrivSignKey));
    ASSERT_OK(With([&] { return storePeerConfig(net, c); }));
  }
  // writeState stores a state.json holding the local peer (when local is set) and peer 9.
  void writeState(const std::string& net, std::optional<m::Peer> local) const {
    m::NetworkState s;
    if (local) s.Peers[local->PeerIP] = std::make_shared<const m::Peer>(*local);
    s.Peers[9] = std::make_shared<const m::Peer>(m::Peer{.PeerIP = 9, .Version = 2, .Port = 4009});
    ASSERT_OK(With([&] { return storeNetworkState(net, s); }));
  }
  // writeStarted stores what a node of address byte 3 in "office" leaves after its first run:
  // config.json, state.json with itself and peer 9, and a start-up count of 1.
  void writeStarted() const {
    writeConfig("office", 3);
    writeState("office", m::Peer{.PeerIP = 3, .Version = 1});
    writeFile("office", "startup_count.json", "{\"Count\":1}");
  }
  void writeFile(const std::string& net, const std::string& name, const std::string& doc) const {
    std::filesystem::create_directories(dir.Path() + "/.zarn/" + net);
    std::ofstream(dir.Path() + "/.zarn/" + net + "/" + name, std::ios::binary) << doc;
  }
  std::optional<std::string> readFile(const std::string& net, const std::string& name) const {
    lib::Result<std::string> r = lib::ReadFile(dir.Path() + "/.zarn/" + net + "/" + name);
    if (!r.ok()) return std::nullopt;
    return *r;
  }

 private:
  basetest::TempDir dir{"zarn-home"};
};

// sharedNetns is a network namespace of the test's own, with loopback up, that both a fake hub
// and the program can be put in: the hub's socket is made by a thread that entered it, and the
// program enters it before it starts. Its interfaces vanish with it.
class sharedNetns {
 public:
  sharedNetns() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      ::system("ip link set lo up");  // NOLINT: a test's set-up
    }).join();
  }
  ~sharedNetns() {
    if (fd >= 0) ::close(fd);
  }
  bool Valid() const { return fd >= 0; }
  int FD() const { return fd; }

  // In runs f on a thread inside the namespace and returns its result.
  template <class F>
  auto In(F f) const {
    decltype(f()) r{};
    std::thread([&] {
      if (::setns(fd, CLONE_NEWNET) == 0) r = f();
    }).join();
    return r;
  }
  // Shell runs a command line inside the namespace; true on status 0.
  bool Shell(const std::string& cmd) const {
    return In([&] { return std::system(cmd.c_str()) == 0; });  // NOLINT: a test's set-up
  }

  // enter is runZarn's inChild: the program starts inside the namespace.
  static void enter(int nsFD) {
    if (::setns(nsFD, CLONE_NEWNET) != 0) std::_Exit(126);
  }

 private:
  int fd = -1;
};

// enterAsNobody enters the namespace and drops every privilege: a start without root.
void enterAsNobody(int nsFD) {
  sharedNetns::enter(nsFD);
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
    std::_Exit(126);
  }
}

// enterWithoutMask enters the namespace with a file-creation mask of 000.
void enterWithoutMask(int nsFD) {
  sharedNetns::enter(nsFD);
  ::umask(0);
}

// modeOf is the permission bits of path, or -1.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// initAnswer is the hub's answer to a registration as peer 3 of 10.7.7.0/24 (or network), with
// the local peer on a port the system chooses.
std::string initAnswer(m::Bytes network = m::Bytes{10, 7, 7, 0}) {
  m::PeerInitResp a{.PeerIP = 3, .Network = std::move(network)};
  a.NetworkState.Peers[3] = std::make_shared<const m::Peer>(m::Peer{.PeerIP = 3, .Version = 1});
  return peertest::hubReply(200, m::EncodeJSON(a) + "\n", "application/json");
}

std::vector<std::string> argsFor(const std::string& net,
                                 const std::string& hub = "http://127.0.0.1:1") {
  return {"-name", net, "-hub-address", hub, "-api-key", "k"};
}

TEST(ZarnCommandLine, RefusesBeforeTouchingAnything) {
  struct row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string want;  // part of standard error
  };
  const row rows[] = {
      {"no options", {}, 1, "Usage of "},
      {"no API key", {"-name", "office", "-hub-address", "http://h"}, 1, "Usage of "},
      {"empty name", {"-name=", "-hub-address", "http://h", "-api-key", "k"}, 1, "Usage of "},
      {"empty hub address", {"-name", "o", "-hub-address", "", "-api-key", "k"}, 1, "Usage of "},
      {"unknown option", {"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {"help", {"-h"}, 0, "    \t[REQUIRED] The network name."},
      {"name with a slash", argsFor("a/b"), 1,
       "Invalid network name \"a/b\": must be 1 to 15 bytes"},
      {"name .", argsFor("."), 1, "Invalid network name \".\""},
      {"name ..", argsFor(".."), 1, "Invalid network name \"..\""},
      {"name of 16 bytes", argsFor("abcdefghijklmnop"), 1,
       "Invalid network name \"abcdefghijklmnop\""},
      {"name with a space", argsFor("a b"), 1,
       "Invalid network name \"a b\": an interface name cannot hold white space, control "
       "bytes, \"/\" or \":\""},
      {"name with a colon", argsFor("a:b"), 1, "Invalid network name \"a:b\": an interface"},
      {"name with a tab", argsFor("a\tb"), 1, "Invalid network name \"a\\tb\": an interface"},
      {"name with a new line", argsFor("a\nb"), 1, "Invalid network name \"a\\nb\": an interface"},
      {"name with an escape", argsFor("a\x1b"), 1, "Invalid network name \"a\\x1b\": an"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    const runResult res = runZarn(r.args, home.Path(), false);
    EXPECT_EQ(res.status, r.status) << res.err;
    EXPECT_THAT(res.err, HasSubstr(r.want));
    EXPECT_TRUE(home.Empty());
  }
}

TEST(ZarnCommandLine, UsageNamesEveryOption) {
  nodeHome home;
  const runResult res = runZarn({}, home.Path(), false);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, HasSubstr("  -api-key string\n    \t[REQUIRED] The node's API key.\n"));
  EXPECT_THAT(res.err, HasSubstr("  -hub-address string\n    \t[REQUIRED] The hub address.\n"));
  EXPECT_THAT(res.err, HasSubstr("  -name string\n    \t[REQUIRED] The network name.\n"));
}

TEST(ZarnCommandLine, UsageNamesTheKeySourcesAndStatus) {
  nodeHome home;
  const runResult res = runZarn({"-h"}, home.Path(), false);
  EXPECT_EQ(res.status, 0);
  EXPECT_THAT(res.err, HasSubstr("  -api-key-file string\n    \tRead the API key from the first "
                                 "line of this file"));
  EXPECT_THAT(res.err, HasSubstr("ZARN_API_KEY"));
  EXPECT_THAT(res.err, HasSubstr("  -status\n    \tPrint the peers of the network's node"));
}

TEST(APIKeySources, OneSourceInOrder) {
  basetest::TempDir dir("api-key");
  const auto file = [&](const std::string& name, const std::string& doc) {
    std::ofstream(dir.File(name), std::ios::binary) << doc;
    return dir.File(name);
  };
  struct row {
    std::string name;
    std::string flag;
    std::string keyFile;
    const char* env;
    std::string want;     // the key, when no error is expected
    std::string wantErr;  // part of the error
  };
  const row rows[] = {
      {"flag only", "k1", "", nullptr, "k1", ""},
      {"flag before env", "k1", "", "k3", "k1", ""},
      {"file before env", "", file("a", "k2\n"), "k3", "k2", ""},
      {"env alone", "", "", "k3", "k3", ""},
      {"nothing", "", "", nullptr, "", ""},
      {"empty env is nothing", "", "", "", "", ""},
      {"first line only, trimmed", "", file("b", "k2 \t\r\nsecond\n"), nullptr, "k2", ""},
      {"no final new line", "", file("c", "k2"), nullptr, "k2", ""},
      {"inner spaces kept", "", file("d", "a b\n"), nullptr, "a b", ""},
      {"both flags", "k1", file("e", "k2\n"), nullptr, "", "not both"},
      {"missing file", "", dir.File("none"), "k3", "", "Failed to read API key file: open "},
      {"empty file", "", file("f", ""), "k3", "", "No API key in the first line of"},
      {"blank first line", "", file("g", " \r\nk2\n"), nullptr, "", "No API key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::Result<std::string> key = resolveAPIKey(r.flag, r.keyFile, r.env);
    if (!r.wantErr.empty()) {
      ASSERT_THAT(key, testing::Not(basetest::IsOk()));
      EXPECT_THAT(fmt::format("{}", key.error()), HasSubstr(r.wantErr));
      continue;
    }
    ASSERT_OK(key) << fmt::format("{}", key.error());
    EXPECT_EQ(*key, r.want);
  }
}

TEST(ZarnCommandLine, KeySourcesAndStatusEndBeforeTouchingAnything) {
  basetest::TempDir dir("api-key");
  std::ofstream(dir.File("key"), std::ios::binary) << "k\n";
  std::ofstream(dir.File("empty"), std::ios::binary) << "";
  const std::vector<std::string> hub = {"-hub-address", "http://127.0.0.1:1"};
  const auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), hub.begin(), hub.end());
    return a;
  };
  struct row {
    std::string name;
    std::vector<std::string> args;
    const char* env;
    int status;
    std::string want;
  };
  // An invalid network name is refused after the key was found: reaching that message shows
  // that a key was taken, without starting a node.
  const row rows[] = {
      {"both flags", with({"-name", "o", "-api-key", "k", "-api-key-file", dir.File("key")}),
       nullptr, 1, "not both"},
      {"unreadable file", with({"-name", "o", "-api-key-file", dir.File("none")}), nullptr, 1,
       "Failed to read API key file: open "},
      {"empty file", with({"-name", "o", "-api-key-file", dir.File("empty")}), "k", 1,
       "No API key in the first line of"},
      {"key from the file", with({"-name", "a/b", "-api-key-file", dir.File("key")}), nullptr, 1,
       "Invalid network name"},
      {"key from the environment", with({"-name", "a/b"}), "k", 1, "Invalid network name"},
      {"empty environment", with({"-name", "a/b"}), "", 1, "Usage of "},
      {"status without a name", {"-status"}, nullptr, 1, "Usage of "},
      {"status, invalid name", {"-status", "-name", "a/b"}, nullptr, 1, "Invalid network name"},
      {"status, no file",
       {"-status", "-name", "office"},
       nullptr,
       1,
       "Failed to read status file: open "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    const runResult res = runZarn(r.args, home.Path(), false, "", std::chrono::seconds(20), r.env);
    EXPECT_EQ(res.status, r.status) << res.err;
    EXPECT_THAT(res.err, HasSubstr(r.want));
    EXPECT_TRUE(home.Empty());
  }
}

TEST(ZarnCommandLine, StatusPrintsTheFile) {
  const std::string doc =
      EncodeJSON(nodeStatus{.Network = "office",
                            .LocalPeerIP = 1,
                            .LocalPeerName = "alpha",
                            .WrittenAt = 1'700'000'000,
                            .PID = INT32_MAX,  // above any PID Linux hands out: no such process
                            .Peers = {{.IP = 2,
                                       .Name = "beta",
                                       .Role = "relay",
                                       .Up = true,
                                       .Direct = true,
                                       .Addr = *lib::AddrPort::Parse("198.51.100.2:5002")}}});
  // The test's own process stands for a running writer that has just written.
  const std::string fresh = EncodeJSON(nodeStatus{.Network = "office",
                                                  .LocalPeerIP = 1,
                                                  .WrittenAt = lib::SystemClock().UnixSeconds(),
                                                  .PID = ::getpid()});
  struct row {
    std::string name;
    std::string doc;
    int status;
    std::vector<std::string> want;
    std::vector<std::string> extraArgs = {};
  };
  const row rows[] = {
      {"valid, writer ended",
       doc,
       1,
       {"PEER  NAME  ROLE   STATE  PATH    ADDRESS            LAST-RECEIVED  TX-BYTES  "
        "TX-PACKETS  RX-BYTES  RX-PACKETS  HANDSHAKE\n"
        "2     beta  relay  up     direct  198.51.100.2:5002  never          0         0          "
        " 0         0           never\n",
        "Network office, local peer 1 (alpha), written at 2023-11-14T22:13:20Z",
        "node not running (PID 2147483647 has ended)"}},
      {"valid, writer ended, as JSON",
       doc,
       1,
       {"\"pid\": 2147483647,\n  \"node_running\": false,\n  \"fresh\": false,\n",
        "\"address\": \"198.51.100.2:5002\",\n      \"tx_bytes\": 0,"},
       {"-json"}},
      {"fresh", fresh, 0, {"(no peers)\n", "; node running (PID "}},
      {"fresh, as JSON", fresh, 0, {"\"node_running\": true,\n  \"fresh\": true,\n"}, {"-json"}},
      {"not JSON", "{", 1, {"Invalid status file ", "not a JSON document"}},
      {"field missing", R"({"network": "office"})", 1, {"Invalid status file ", "missing"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeFile("office", "status.json", r.doc);
    std::vector<std::string> args = {"-status", "-name", "office"};
    args.insert(args.end(), r.extraArgs.begin(), r.extraArgs.end());
    const runResult res = runZarn(args, home.Path(), false);
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const std::string& w : r.want) EXPECT_THAT(res.err, HasSubstr(w));
  }
}

TEST(ZarnStartup, NameOfFifteenBytesIsTaken) {
  nodeHome home;
  // The interface is created before registration: in a namespace of its own, where no hub is.
  const runResult res = runZarn(argsFor("abcdefghijklmno"), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, HasSubstr(isRoot() ? "[Main] Initializing...\nFailed to init with hub: "
                                          : "[Main] Initializing...\nFailed to open interface: "));
}

TEST(ZarnStartup, StopsWithoutNetworkStateAndDoesNotRegister) {
  nodeHome home;
  home.writeConfig("office", 3);
  home.writeFile("office", "startup_count.json", "{\"Count\":4}");
  peertest::fakeHub hub([](const peertest::hubRequest&) {
    return peertest::hubAnswer(peertest::hubReply(500, "unexpected\n"));
  });
  const runResult res = runZarn(argsFor("office", hub.URL()), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, StartsWith("Failed to load network state: open "));
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":4}");
}

TEST(ZarnStartup, StartupCounter) {
  struct row {
    std::string name;
    std::string stored;  // startup_count.json before the start
    std::string after;   // startup_count.json after it
  };
  // Without the local peer in the state, the start stops after the counter: at the interface
  // (not root) or right after it (root, in a namespace of its own).
  const std::string past =
      isRoot() ? "Local peer not found in network state." : "Failed to open interface: ";
  const row rows[] = {
      {"a count", "{\"Count\":7}", "{\"Count\":8}"},
      {"last count left", "{\"Count\":65534}", "{\"Count\":65535}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeConfig("office", 3);
    home.writeState("office", std::nullopt);
    home.writeFile("office", "startup_count.json", r.stored);
    const runResult res = runZarn(argsFor("office"), home.Path(), true);
    EXPECT_EQ(res.status, 1);
    EXPECT_THAT(res.err, StartsWith(past));
    EXPECT_EQ(home.readFile("office", "startup_count.json"), r.after);
  }
}

// A used-up count cannot be raised: the next start registers new keys instead of reusing the
// counters of the old ones.
TEST(ZarnStartup, AfterTheLastCountRegistersAgain) {
  nodeHome home;
  home.writeConfig("office", 3);
  home.writeState("office", std::nullopt);
  home.writeFile("office", "startup_count.json", "{\"Count\":65534}");
  runResult res = runZarn(argsFor("office"), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  res = runZarn(argsFor("office"), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, StartsWith("[Main] Startup count used up: registering again with new "
                                  "keys\n[Main] Initializing...\n"));
}

// The starts below run in a namespace of their own that the fake hub listens in: they create
// the TUN interface, which needs root.
class ZarnNetnsStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "creating a TUN interface needs root";
    ASSERT_TRUE(ns.Valid());
  }
  // serve starts a fake hub in the namespace that gives every request answer.
  void serve(std::string answer) {
    hub = ns.In([&] {
      return std::make_unique<peertest::fakeHub>(
          [answer](const peertest::hubRequest&) { return peertest::hubAnswer(answer); });
    });
    ASSERT_NE(hub, nullptr);
  }
  runResult run(const nodeHome& home, const std::string& until = "[Main] Listening on",
                void (*inChild)(int) = sharedNetns::enter) {
    return runZarn(argsFor("office", hub->URL()), home.Path(), false, until,
                   std::chrono::seconds(20), nullptr, inChild, ns.FD());
  }
  std::vector<peertest::hubRequest> requests() const { return hub->Requests(); }

  sharedNetns ns;
  std::unique_ptr<peertest::fakeHub> hub;
};

TEST_F(ZarnNetnsStartup, MalformedConfigRegistersAgain) {
  nodeHome home;
  home.writeFile("office", "config.json", "{\"LocalPeerIP\":3,");
  serve(initAnswer());
  const runResult res = run(home);
  EXPECT_THAT(res.err,
              ::testing::MatchesRegex("\\[Main\\] Failed to load configuration: decode [^\n]+\n"
                                      "\\[Main\\] Initializing...\n"
                                      "Initialization successful.\n"
                                      "\\[Main\\] Listening on :0...\n"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].target, "/peer/init/");
  auto [conf, err] = home.With([] { return loadPeerConfig("office"); });
  EXPECT_OK(err);
  EXPECT_EQ(conf.LocalPeerIP, 3);
  EXPECT_EQ(conf.PrivSignKey.size(), 64u);
}

// A first start creates every file with its mode, whatever the file-creation mask.
TEST_F(ZarnNetnsStartup, FirstStartRegistersAndComesUpWithTheFilesModes) {
  nodeHome home;
  serve(initAnswer());
  const runResult res = run(home, "[Main] Listening on", enterWithoutMask);
  EXPECT_THAT(res.err, ::testing::MatchesRegex("\\[Main\\] Failed to load configuration: open "
                                               "[^\n]+\n\\[Main\\] Initializing...\n"
                                               "Initialization successful.\n"
                                               "\\[Main\\] Listening on :0...\n"));
  EXPECT_EQ(requests().size(), 1u);
  const std::string dir = home.Path() + "/.zarn/office";
  EXPECT_EQ(modeOf(home.Path() + "/.zarn"), 0700);
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600);
  EXPECT_EQ(modeOf(dir + "/state.json"), 0644);
  EXPECT_EQ(modeOf(dir + "/startup_count.json"), 0644);
  EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":1}");
}

// A start that fails on this host changes nothing at the hub: the interface and (when the
// stored state names it) the port are taken before registering.
TEST_F(ZarnNetnsStartup, LocalFailuresDoNotRegister) {
  serve(initAnswer());
  // Another holder of the interface's name.
  const int tun = ns.In([] {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "office", 6);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    return fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? fd : -1;
  });
  ASSERT_GE(tun, 0);
  {
    SCOPED_TRACE("interface taken");
    nodeHome home;
    const runResult res = run(home, "");
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_THAT(res.err, HasSubstr("[Main] Initializing...\nFailed to open interface: failed to "
                                   "set TUN device settings: device or resource busy\n"));
    EXPECT_TRUE(requests().empty());
  }
  ::close(tun);
  {
    SCOPED_TRACE("without privileges");
    nodeHome home;
    ASSERT_EQ(::chmod(home.Path().c_str(), 0777), 0);
    const runResult res = run(home, "", enterAsNobody);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_THAT(res.err, HasSubstr("[Main] Initializing...\nFailed to open interface: "));
    EXPECT_TRUE(requests().empty());
  }
  {
    SCOPED_TRACE("port taken");
    // The count is lost, so the start registers again; the stored state names the port.
    const int udp = ns.In([] { return ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len), 0);
    nodeHome home;
    home.writeConfig("office", 3);
    home.writeState("office", m::Peer{.PeerIP = 3, .Version = 1, .Port = ntohs(a.sin6_port)});
    const runResult res = run(home, "");
    ::close(udp);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_THAT(res.err, HasSubstr("[Main] Initializing...\nFailed to open UDP port: "));
    EXPECT_TRUE(requests().empty());
  }
}

// Without a count that can be trusted the counters of the old keys may repeat: the start
// registers new keys, and the count starts again.
TEST_F(ZarnNetnsStartup, LostStartupCountRegistersAgain) {
  struct row {
    std::string name;
    std::optional<std::string> stored;
    std::string want;  // the first line
  };
  const row rows[] = {
      {"missing", std::nullopt, "[Main] Startup count lost (open "},
      {"damaged", "{\"Count\":", "[Main] Startup count lost (decode "},
      {"wrong type", "{\"Count\":\"7\"}", "[Main] Startup count lost (decode "},
      {"used up", "{\"Count\":65535}",
       "[Main] Startup count used up: registering again with new keys\n"},
  };
  serve(initAnswer());
  std::size_t before = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeConfig("office", 3);
    home.writeState("office", m::Peer{.PeerIP = 3, .Version = 1});
    if (r.stored) home.writeFile("office", "startup_count.json", *r.stored);
    const LocalConfig old = home.With([] { return loadPeerConfig("office"); }).first;
    const runResult res = run(home);
    EXPECT_THAT(res.err, StartsWith(r.want));
    EXPECT_THAT(res.err, HasSubstr("registering again with new keys\n[Main] Initializing...\n"
                                   "Initialization successful.\n[Main] Listening on :0...\n"));
    EXPECT_EQ(requests().size(), before + 1);
    before = requests().size();
    const LocalConfig now = home.With([] { return loadPeerConfig("office"); }).first;
    EXPECT_NE(now.PubKey, old.PubKey);
    EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":1}");
  }
}

// The network becomes a route through the tunnel: a stored or handed-out network that is not
// private, or that the host uses on another interface, ends the start before the interface has
// an address.
TEST_F(ZarnNetnsStartup, RefusesANetworkTheHostUses) {
  ASSERT_TRUE(
      ns.Shell("ip link add d0 type veth peer name d1 && ip addr add 10.7.7.9/24 dev d0 && "
               "ip link set d0 up && ip link set d1 up && ip route add 10.8.0.0/16 dev d0 && "
               "ip route add default dev d0"));
  struct row {
    std::string name;
    m::Bytes network;
    std::string want;  // empty: the node comes up
  };
  const row rows[] = {
      {"public", m::Bytes{203, 0, 113, 0},
       "Refused network 203.0.113.0/24: not a private network (10.0.0.0/8, 172.16.0.0/12 or "
       "192.168.0.0/16)\n"},
      {"loopback", m::Bytes{127, 0, 0, 0}, "Refused network 127.0.0.0/24: not a private"},
      {"an interface's subnet", m::Bytes{10, 7, 7, 0},
       "Refused network 10.7.7.0/24: it overlaps 10.7.7.0/24 on interface d0, which the host "
       "uses\n"},
      {"inside a route", m::Bytes{10, 8, 3, 0},
       "Refused network 10.8.3.0/24: it overlaps 10.8.0.0/16 on interface d0"},
      {"only the default route", m::Bytes{10, 9, 9, 0}, ""},
  };
  serve(initAnswer());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeStarted();
    LocalConfig c = home.With([] { return loadPeerConfig("office"); }).first;
    c.Network = r.network;
    ASSERT_OK(home.With([&] { return storePeerConfig("office", c); }));
    const runResult res = run(home, r.want.empty() ? "[Main] Listening on" : "");
    if (r.want.empty()) {
      EXPECT_EQ(res.err, "[Main] Listening on :0...\n");
      continue;
    }
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_THAT(res.err, StartsWith(r.want));
    // A refused start uses no count.
    EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":1}");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ZarnNetnsStartup, RefusesAHandedOutNetworkBeforeStoringIt) {
  ASSERT_TRUE(ns.Shell("ip link add d0 type veth peer name d1 && ip addr add 10.7.7.9/24 dev d0"));
  serve(initAnswer(m::Bytes{10, 7, 7, 0}));
  nodeHome home;
  const runResult res = run(home, "");
  EXPECT_EQ(res.status, 1) << res.err;
  EXPECT_THAT(res.err, HasSubstr("[Main] Initializing...\nRefused network 10.7.7.0/24: it "
                                 "overlaps 10.7.7.0/24 on interface d0"));
  EXPECT_EQ(home.readFile("office", "config.json"), std::nullopt);
  EXPECT_EQ(home.readFile("office", "state.json"), std::nullopt);
}

// A state directory that others could plant files in is refused before anything is read, as
// ssh refuses its own.
TEST(ZarnStartup, UnsafeStateDirectoryIsRefused) {
  if (!isRoot()) GTEST_SKIP() << "giving a directory to another user needs root";
  struct row {
    std::string name;
    std::string dir;  // relative to HOME
    int mode;
    uid_t owner;
    std::string want;
  };
  const row rows[] = {
      {"parent writable by all", ".zarn", 0777, 0,
       "/.zarn is writable by group or others (mode 0777); make it owner-only (chmod 700)\n"},
      {"directory writable by the group", ".zarn/office", 0770, 0,
       "/.zarn/office is writable by group or others (mode 0770)"},
      {"directory of another user", ".zarn/office", 0700, 65534,
       "/.zarn/office is owned by uid 65534, not by this user (uid 0)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeStarted();
    const std::string dir = home.Path() + "/" + r.dir;
    ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(r.mode)), 0);
    ASSERT_EQ(::chown(dir.c_str(), r.owner, r.owner), 0);
    const runResult res = runZarn(argsFor("office"), home.Path(), true);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_THAT(res.err, StartsWith("Refusing to start: " + home.Path()));
    EXPECT_THAT(res.err, HasSubstr(r.want));
    EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":1}");
  }
}

// A whole start opens a TUN interface, which needs root; it runs in a network namespace of its
// own, which vanishes with the process.
TEST(ZarnStartup, StartsTheWorkers) {
  if (!isRoot()) GTEST_SKIP() << "opening a TUN interface needs root";
  struct row {
    std::string name;
    m::Bytes publicIP;
    bool multicast;  // the LAN discovery tasks run
  };
  const row rows[] = {
      {"no public address", m::Bytes{}, true},
      {"public IPv4", m::Bytes{192, 0, 2, 1}, false},
      {"public IPv6", m::Bytes(std::vector<std::uint8_t>(16, 0x20)), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeConfig("office", 3);
    home.writeState("office",
                    m::Peer{.PeerIP = 3, .Version = 1, .PublicIP = r.publicIP, .Port = 0});
    home.writeFile("office", "startup_count.json", "{\"Count\":1}");
    // The multicast tasks show in their first line: at once when the namespace has no multicast
    // route (joining the group fails), else with the first announcement after 16 s. Without them
    // the node is only watched for a moment.
    const auto limit =
        r.multicast ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(1500);
    const runResult res = runZarn(argsFor("office"), home.Path(), true, "[MC", limit);
    // Still running when it was ended. With the LAN tasks it may not be: a namespace of its own
    // has no multicast route, and a multicast socket that cannot be opened ends the node.
    if (!r.multicast) {
      EXPECT_EQ(res.status, -1) << res.err;
    }
    EXPECT_THAT(res.err, StartsWith("[Main] Listening on :0...\n"));
    EXPECT_EQ(res.err.find("[MC") != std::string::npos, r.multicast) << res.err;
    EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":2}");
  }
}

}  // namespace
}  // namespace peer
