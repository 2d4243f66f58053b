#include "peer/main.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/os.hpp"
#include "peer/cipher.hpp"
#include "peer/node_status.hpp"
#include "peer/peertest/fake_hub.hpp"
#include "peer/state_files.hpp"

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
runResult runZarn(const std::vector<std::string>& args, const std::string& home, bool netns,
                  const std::string& untilText = "",
                  std::chrono::milliseconds limit = std::chrono::seconds(20),
                  const char* apiKeyEnvValue = nullptr) {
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
    ASSERT_FALSE(With([&] { return storePeerConfig(net, c); }));
  }
  // writeState stores a state.json holding the local peer (when local is set) and peer 9.
  void writeState(const std::string& net, std::optional<m::Peer> local) const {
    m::NetworkState s;
    if (local) s.Peers[local->PeerIP] = std::make_shared<const m::Peer>(*local);
    s.Peers[9] = std::make_shared<const m::Peer>(m::Peer{.PeerIP = 9, .Version = 2, .Port = 4009});
    ASSERT_FALSE(With([&] { return storeNetworkState(net, s); }));
  }
  void writeFile(const std::string& net, const std::string& name, const std::string& doc) const {
    std::filesystem::create_directories(dir.Path() + "/.zarn/" + net);
    std::ofstream(dir.Path() + "/.zarn/" + net + "/" + name, std::ios::binary) << doc;
  }
  std::optional<std::string> readFile(const std::string& net, const std::string& name) const {
    lib::Result<std::string> r = lib::ReadFile(dir.Path() + "/.zarn/" + net + "/" + name);
    if (!r) return std::nullopt;
    return *r;
  }

 private:
  basetest::TempDir dir{"zarn-home"};
};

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
      ASSERT_FALSE(key);
      EXPECT_THAT(fmt::format("{}", key.error()), HasSubstr(r.wantErr));
      continue;
    }
    ASSERT_TRUE(key) << fmt::format("{}", key.error());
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
  struct row {
    std::string name;
    std::string doc;
    int status;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"valid",
       doc,
       0,
       {"PEER  NAME  ROLE   STATE  PATH    ADDRESS            LAST-RECEIVED\n"
        "2     beta  relay  up     direct  198.51.100.2:5002  never\n",
        "Network office, local peer 1 (alpha), written at 2023-11-14T22:13:20Z",
        "node not running (PID 2147483647 has ended)"}},
      {"not JSON", "{", 1, {"Invalid status file ", "not a JSON document"}},
      {"field missing", R"({"network": "office"})", 1, {"Invalid status file ", "missing"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeFile("office", "status.json", r.doc);
    const runResult res = runZarn({"-status", "-name", "office"}, home.Path(), false);
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const std::string& w : r.want) EXPECT_THAT(res.err, HasSubstr(w));
  }
}

TEST(ZarnStartup, NameOfFifteenBytesIsTaken) {
  nodeHome home;
  const runResult res = runZarn(argsFor("abcdefghijklmno"), home.Path(), false);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, HasSubstr("[Main] Initializing...\nFailed to init with hub: "));
}

TEST(ZarnStartup, StopsWithoutNetworkStateAndDoesNotRegister) {
  nodeHome home;
  home.writeConfig("office", 3);
  peertest::fakeHub hub([](const peertest::hubRequest&) {
    return peertest::hubAnswer(peertest::hubReply(500, "unexpected\n"));
  });
  const runResult res = runZarn(argsFor("office", hub.URL()), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err, StartsWith("Failed to load network state: open "));
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_EQ(home.readFile("office", "startup_count.json"), std::nullopt);
}

TEST(ZarnStartup, StartupCounter) {
  struct row {
    std::string name;
    std::optional<std::string> stored;  // startup_count.json before the start
    std::string want;                   // start of standard error
    std::string after;                  // startup_count.json after it
  };
  // Without the local peer in the state, the start stops after the counter: at the interface
  // (not root) or right after it (root, in a namespace of its own).
  const std::string past =
      isRoot() ? "Local peer not found in network state." : "Failed to open interface: ";
  const row rows[] = {
      {"first start", std::nullopt, past, "{\"Count\":1}"},
      {"last count left", "{\"Count\":65534}", past, "{\"Count\":65535}"},
      {"no count left", "{\"Count\":65535}", "Startup counter overflow.", "{\"Count\":65535}"},
      {"unreadable count", "{\"Count\":\"7\"}",
       "Failed to load startup count: ", "{\"Count\":\"7\"}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeHome home;
    home.writeConfig("office", 3);
    home.writeState("office", std::nullopt);
    if (r.stored) home.writeFile("office", "startup_count.json", *r.stored);
    const runResult res = runZarn(argsFor("office"), home.Path(), true);
    EXPECT_EQ(res.status, 1);
    EXPECT_THAT(res.err, StartsWith(r.want));
    EXPECT_EQ(home.readFile("office", "startup_count.json"), r.after);
  }
}

TEST(ZarnStartup, OverflowAfterTheLastCount) {
  nodeHome home;
  home.writeConfig("office", 3);
  home.writeState("office", std::nullopt);
  home.writeFile("office", "startup_count.json", "{\"Count\":65534}");
  runResult res = runZarn(argsFor("office"), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  res = runZarn(argsFor("office"), home.Path(), true);
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "Startup counter overflow.\n");
}

TEST(ZarnStartup, MalformedConfigRegistersAgain) {
  nodeHome home;
  home.writeFile("office", "config.json", "{\"LocalPeerIP\":3,");
  // The count is used up, so the start stops right after registration and its loads.
  home.writeFile("office", "startup_count.json", "{\"Count\":65535}");
  const m::PeerInitResp answer{.PeerIP = 4, .Network = m::Bytes{10, 7, 7, 0}};
  peertest::fakeHub hub([&](const peertest::hubRequest&) {
    return peertest::hubAnswer(
        peertest::hubReply(200, m::EncodeJSON(answer) + "\n", "application/json"));
  });
  const runResult res = runZarn(argsFor("office", hub.URL()), home.Path(), false);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.err,
              ::testing::MatchesRegex("\\[Main\\] Failed to load configuration: decode [^\n]+\n"
                                      "\\[Main\\] Initializing...\n"
                                      "Initialization successful.\n"
                                      "Startup counter overflow.\n"));
  ASSERT_EQ(hub.Requests().size(), 1u);
  EXPECT_EQ(hub.Requests()[0].target, "/peer/init/");
  auto [conf, err] = home.With([] { return loadPeerConfig("office"); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(conf.LocalPeerIP, 4);
  EXPECT_EQ(conf.PrivSignKey.size(), 64u);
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
    EXPECT_EQ(home.readFile("office", "startup_count.json"), "{\"Count\":1}");
  }
}

}  // namespace
}  // namespace peer
