/*
 * These tests run the state file code against a real file system, with HOME pointed at a temporary
 * directory so that every path derived from it lands there. Most tests store a record or plant a
 * file by hand, then load it back and compare content, file mode or the exact error text. Write
 * and flush failures come from replacing the global peer::storeOps for one scope, with substitutes
 * that share the call counter writeCalls. HOME, the umask, storeOps and writeCalls all belong to
 * the whole process, so tests in one process must run one after another, and each must put back
 * what it changes.
 */
#include "peer/state_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/os.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

// Each key field gets its own fill byte, so a load that swaps two fields is noticed: seed 1 fills
// them with 1, 2, 3 and 4. Configs of two different seeds differ in every key field, which tells
// an old file from a new one.
peer::LocalConfig testConfig(std::uint8_t seed) {
  return peer::LocalConfig{.LocalPeerIP = 9,
                           .Network = m::Bytes{10, 1, 2, 0},
                           .PubKey = filled(32, seed),
                           .PrivKey = filled(32, static_cast<std::uint8_t>(seed + 1)),
                           .PubSignKey = filled(32, static_cast<std::uint8_t>(seed + 2)),
                           .PrivSignKey = filled(64, static_cast<std::uint8_t>(seed + 3))};
}

// A failed read is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string readFile(const std::string& path) {
  lib::Result<std::string> r = lib::ReadFile(path);
  EXPECT_OK(r);
  return r.ok() ? *r : std::string();
}

// Writes in place, without the .tmp and rename of the store, and creates missing directories with
// the mode the umask allows rather than 0700. The stream is a temporary, so the content is flushed
// and the file closed before the function returns.
void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
// The call follows symbolic links, so for a link the result is its target's mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// stateFiles gives each test a fresh HOME in a temporary directory and a known umask, and
// restores both afterwards.
class stateFiles : public testing::Test {
 protected:
  void SetUp() override {
    // Only the home directory itself is made; .zarn stays missing, so tests can observe how the
    // store creates it.
    home = tmp.File("home");
    fs::create_directory(home);
    // The value is copied before setenv, which may invalidate the pointer getenv returned. A null
    // oldHome records that HOME was not set at all, which differs from set but empty.
    if (const char* h = std::getenv("HOME")) oldHome = std::make_unique<std::string>(h);
    ::setenv("HOME", home.c_str(), 1);
    // umask returns the previous mask, which is the only way to learn it for TearDown. With 022,
    // files planted by writeFile start as 0644 and directories as 0755.
    oldMask = ::umask(022);
  }

  // Runs also after a failed ASSERT, which only returns from the test body, so a failing test does
  // not pass its HOME or umask on to the next.
  void TearDown() override {
    ::umask(oldMask);
    if (oldHome) {
      ::setenv("HOME", oldHome->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Spelled out instead of calling peer::configDir, so that expected paths do not depend on the
  // code under test. It matches only the network name "office".
  std::string netDir() const { return home + "/.zarn/office"; }

  basetest::TempDir tmp{"state_files"};
  std::string home;
  std::unique_ptr<std::string> oldHome;
  mode_t oldMask = 022;
};

TEST_F(stateFiles, PathsLieInTheNetworksDirectoryUnderHome) {
  ::setenv("HOME", "/srv/u", 1);
  EXPECT_EQ(peer::configDir("office"), "/srv/u/.zarn/office");
  EXPECT_EQ(peer::peerConfigPath("office"), "/srv/u/.zarn/office/config.json");
  EXPECT_EQ(peer::peerStatePath("office"), "/srv/u/.zarn/office/state.json");
  EXPECT_EQ(peer::startupCountPath("office"), "/srv/u/.zarn/office/startup_count.json");
  ::setenv("HOME", "/srv/u/", 1);
  // The trailing slash of HOME is dropped, so no "//" appears, and the space in the network name
  // is kept as it is.
  EXPECT_EQ(peer::configDir("Lab 1"), "/srv/u/.zarn/Lab 1");
  ::setenv("HOME", "/", 1);
  // For the root directory the slash-stripping loop stops at one character; configDir then clears
  // it, as "/" + "/.zarn/" would otherwise begin with two slashes.
  EXPECT_EQ(peer::configDir("office"), "/.zarn/office");
}

TEST_F(stateFiles, WithoutHomeTheProcessStops) {
  ::unsetenv("HOME");
  EXPECT_THAT(peer::userHomeDir(), testing::Not(basetest::IsOk()));
  ::setenv("HOME", "", 1);
  lib::Result<std::string> dir = peer::userHomeDir();
  ASSERT_THAT(dir, testing::Not(basetest::IsOk()));
  EXPECT_EQ(dir.error().Text(), "$HOME is not defined");
  // The call ends the process, so gtest runs it in a child and matches its stderr. The expected
  // text is a regular expression, hence the escaped dollar sign. HOME is still the empty string
  // here.
  EXPECT_EXIT(peer::configDir("office"), testing::ExitedWithCode(1),
              "Failed to get user home directory: \\$HOME is not defined");
}

// With a umask of 0 the modes seen are exactly those the store asks for; a mask of 022 would hide
// a request that was too wide.
TEST_F(stateFiles, StoreCreatesMissingDirectoriesOwnerOnly) {
  ::umask(0);
  ASSERT_OK(peer::storeStartupCount("office", 1)) << "store";
  EXPECT_EQ(modeOf(home + "/.zarn"), 0700u);
  EXPECT_EQ(modeOf(netDir()), 0700u);
  EXPECT_EQ(modeOf(netDir() + "/startup_count.json"), 0644u);

  // A directory that exists keeps its mode.
  ASSERT_EQ(::chmod((home + "/.zarn").c_str(), 0755), 0);
  // A second network shares the existing .zarn: mkdir on it fails, the failure is ignored and 0755
  // stays, while the new lab directory gets 0700.
  ASSERT_OK(peer::storeStartupCount("lab", 1)) << "store";
  EXPECT_EQ(modeOf(home + "/.zarn"), 0755u);
  EXPECT_EQ(modeOf(home + "/.zarn/lab"), 0700u);
}

TEST_F(stateFiles, ConfigIsOwnerOnlyEvenOverAnOldTemporaryFile) {
  ::umask(0);
  const std::string config = netDir() + "/config.json";
  // Opening with O_CREAT does not change the mode of an existing file, so only the explicit fchmod
  // can turn this 0644 file into 0600 before the keys are written.
  writeFile(config + ".tmp", "left behind by an earlier version, readable by everyone");
  ASSERT_EQ(::chmod((config + ".tmp").c_str(), 0644), 0);
  writeFile(config, "{}");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);

  ASSERT_OK(peer::storePeerConfig("office", testConfig(1))) << "store";
  // The rename puts the .tmp file itself in place, so the old config.json's 0644 goes away with
  // the old file.
  EXPECT_EQ(modeOf(config), 0600u);
  EXPECT_FALSE(fs::exists(config + ".tmp"));
  EXPECT_EQ(readFile(config), peer::EncodeJSON(testConfig(1)));

  ASSERT_OK(peer::storeNetworkState("office", m::NetworkState{})) << "store";
  EXPECT_EQ(modeOf(netDir() + "/state.json"), 0644u);
}

// Whatever the file-creation mask and whatever an older .tmp's mode, every file gets its own
// mode: no state file is ever writable by others.
TEST_F(stateFiles, EveryFileHasItsModeWhateverTheMask) {
  ::umask(0);
  // Planting this file also creates the network directory. Its mode is set to 0666 below, so the
  // 0644 expected at the end shows that the store narrows a leftover file as well.
  writeFile(netDir() + "/status.json.tmp", "");
  ASSERT_EQ(::chmod((netDir() + "/status.json.tmp").c_str(), 0666), 0);
  ASSERT_OK(peer::storePeerConfig("office", testConfig(1)));
  ASSERT_OK(peer::storeNetworkState("office", m::NetworkState{}));
  ASSERT_OK(peer::storeStartupCount("office", 1));
  ASSERT_OK(peer::storePublicDocument("{}", netDir() + "/status.json"));
  EXPECT_EQ(modeOf(netDir() + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(netDir() + "/state.json"), 0644u);
  EXPECT_EQ(modeOf(netDir() + "/startup_count.json"), 0644u);
  EXPECT_EQ(modeOf(netDir() + "/status.json"), 0644u);
}

// A link planted in the directory is never written through nor read: the store fails at the
// .tmp (and the link's target keeps its content), a link in a file's own place is replaced by
// the store and refused by the load.
TEST_F(stateFiles, PlantedLinksAreNotFollowed) {
  const std::string victim = tmp.File("victim");
  writeFile(victim, "another user's file");
  // The file x is not used itself; writing it creates the network directory that the links below
  // need.
  writeFile(netDir() + "/x", "");
  ASSERT_EQ(::symlink(victim.c_str(), (netDir() + "/startup_count.json.tmp").c_str()), 0);
  // O_NOFOLLOW makes the open fail with ELOOP before anything is truncated, which is why the
  // victim's content survives.
  lib::Error err = peer::storeStartupCount("office", 1);
  ASSERT_THAT(err, testing::Not(basetest::IsOk()));
  EXPECT_EQ(err.Text(), "open " + netDir() +
                            "/startup_count.json.tmp: Too many levels of "
                            "symbolic links");
  EXPECT_EQ(readFile(victim), "another user's file");

  ASSERT_EQ(::symlink(victim.c_str(), (netDir() + "/state.json").c_str()), 0);
  auto [state, loadErr] = peer::loadNetworkState("office");
  ASSERT_THAT(loadErr, testing::Not(basetest::IsOk()));
  EXPECT_EQ(loadErr.Text(), "open " + netDir() + "/state.json: Too many levels of symbolic links");
  // rename replaces the directory entry, not what it points to, so the same link that stopped the
  // load does not stop the store.
  ASSERT_OK(peer::storeNetworkState("office", m::NetworkState{}));
  EXPECT_EQ(readFile(victim), "another user's file");
  EXPECT_FALSE(fs::is_symlink(netDir() + "/state.json"));
}

// A state file above 16 MiB is refused before it is read into memory.
TEST_F(stateFiles, OversizedFilesAreRefused) {
  const std::string path = netDir() + "/config.json";
  writeFile(path, "");
  // truncate extends the empty file with zero bytes to one byte above the limit: 16 << 20 is
  // 16777216, so the size is 16777217.
  ASSERT_EQ(::truncate(path.c_str(), (16 << 20) + 1), 0);
  auto [conf, err] = peer::loadPeerConfig("office");
  ASSERT_THAT(err, basetest::ErrorIs(lib::ErrFileTooLarge));
  EXPECT_EQ(err.Text(), "read " + path + ": file too large (16777217 bytes, at most 16777216)");
  // At the limit the file is read (and here fails to decode).
  ASSERT_EQ(::truncate(path.c_str(), 16 << 20), 0);
  // The limit is inclusive. The error now starts with "decode" instead of "read", which shows that
  // the file passed the size check and that its zero bytes reached the decoder.
  std::tie(conf, err) = peer::loadPeerConfig("office");
  ASSERT_THAT(err, testing::Not(basetest::IsOk()));
  EXPECT_THAT(err.Text(), testing::StartsWith("decode " + path));
}

// checkStateDirs takes a missing directory (made owner-only later) and an owner-only one.
TEST_F(stateFiles, SafeStateDirectoriesAreTaken) {
  // Neither .zarn nor the network directory exists yet; stat gives ENOENT for both and the check
  // skips them.
  EXPECT_OK(peer::checkStateDirs("office"));
  ASSERT_OK(peer::storeStartupCount("office", 1));
  EXPECT_OK(peer::checkStateDirs("office"));
  // 0755 lets others read but not write, and only the write bits of group and others are refused.
  ASSERT_EQ(::chmod(netDir().c_str(), 0755), 0);
  EXPECT_OK(peer::checkStateDirs("office"));
  // 0757 adds the write bit for others. The parent is checked first and passes with the 0700 from
  // the store, so the error names the network directory.
  ASSERT_EQ(::chmod(netDir().c_str(), 0757), 0);
  lib::Error err = peer::checkStateDirs("office");
  ASSERT_THAT(err, testing::Not(basetest::IsOk()));
  EXPECT_EQ(err.Text(), "Refusing to start: " + netDir() +
                            " is writable by group or others (mode 0757); make it owner-only "
                            "(chmod 700)");
}

TEST_F(stateFiles, RecordsSurviveARoundTrip) {
  ASSERT_OK(peer::storePeerConfig("office", testConfig(1))) << "store";
  auto [pc, pcErr] = peer::loadPeerConfig("office");
  EXPECT_OK(pcErr);
  EXPECT_EQ(pc, testConfig(1));

  m::NetworkState ns;
  ns.Peers[3] = std::make_shared<const m::Peer>(
      m::Peer{.PeerIP = 3, .Version = 5, .Name = "a", .PublicIP = m::Bytes(), .Port = 7});
  ns.Peers[255] = std::make_shared<const m::Peer>(m::Peer{.PeerIP = 255,
                                                          .Version = 6,
                                                          .Name = "b",
                                                          .PublicIP = m::Bytes{192, 0, 2, 1},
                                                          .Port = 8,
                                                          .Relay = true});
  ASSERT_OK(peer::storeNetworkState("office", ns)) << "store";
  auto [ps, psErr] = peer::loadNetworkState("office");
  EXPECT_OK(psErr);
  // Loading creates new Peer objects, so this equality has to compare the peers themselves and not
  // their addresses.
  EXPECT_EQ(ps, ns);
  EXPECT_EQ(readFile(netDir() + "/state.json"), m::EncodeJSON(ns));

  ASSERT_OK(peer::storeStartupCount("office", 7)) << "store";
  // Pins the exact bytes on disk, with no spaces and no final newline.
  EXPECT_EQ(readFile(netDir() + "/startup_count.json"), R"({"Count":7})");
  auto [count, countErr] = peer::loadStartupCount("office");
  EXPECT_OK(countErr);
  EXPECT_EQ(count, 7);
}

TEST_F(stateFiles, StartupCountLoadsAsStoredOrZeroWithTheError) {
  struct row {
    const char* content;  // nullptr: no file
    std::uint16_t want;
    std::string wantErr;  // empty: no error
  };
  const std::string path = netDir() + "/startup_count.json";
  // The rows cover the edges of the count: a lower-case key and surrounding white space are
  // accepted, 65535 is the largest uint16, and 65536 is an error instead of wrapping to 0. The
  // cut-off text {"Count":7 has 10 characters, so its error is reported at column 11.
  const row rows[] = {
      {R"({"Count":7})", 7, ""},
      {" {\"count\":65535}\n", 65535, ""},
      {R"({})", 0, ""},
      {nullptr, 0, "open " + path + ": No such file or directory"},
      {R"({"Count":65536})", 0, "decode " + path + ": Count: number 65536 does not fit uint16"},
      {R"({"Count":"7"})", 0, "decode " + path + ": Count: expected a number, got string"},
      {R"({"Count":7)", 0,
       "decode " + path +
           ": invalid JSON at line 1, column 11: syntax error while parsing object - unexpected "
           "end of input; expected '}'"},
      {"", 0,
       "decode " + path +
           ": invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end "
           "of input; expected '[', '{', or a literal"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content != nullptr ? r.content : "(no file)");
    // Without this the row with no file would load the previous row's file. Removing a file that
    // is not there is not an error.
    fs::remove(path);
    if (r.content != nullptr) writeFile(path, r.content);
    auto [count, err] = peer::loadStartupCount("office");
    EXPECT_EQ(count, r.want);
    EXPECT_EQ(err.Text(), r.wantErr);
    // Only the absent file counts as not existing; an empty file is a decode error, so callers can
    // tell a first start from a damaged file.
    EXPECT_EQ(err.Is(lib::ErrNotExist), r.content == nullptr);
  }
}

TEST_F(stateFiles, MissingFilesLoadAsZeroRecordsThatDoNotExist) {
  auto [pc, pcErr] = peer::loadPeerConfig("office");
  EXPECT_THAT(pcErr, basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_EQ(pc, peer::LocalConfig{});
  auto [ps, psErr] = peer::loadNetworkState("office");
  EXPECT_THAT(psErr, basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_EQ(ps, m::NetworkState{});
}

TEST_F(stateFiles, StateWithFewerThan256EntriesLeavesTheRestAbsent) {
  // Three entries, two of them null: the array may be shorter than the network, and a null entry
  // and one beyond its end both load as an absent peer.
  writeFile(netDir() + "/state.json", R"({"Peers":[null,{"PeerIP":1,"Name":"one"},null]})");
  auto [ps, err] = peer::loadNetworkState("office");
  ASSERT_OK(err);
  for (std::size_t i = 0; i < m::networkSize; ++i) {
    EXPECT_EQ(ps.Peers[i] != nullptr, i == 1) << "entry " << i;
  }
  ASSERT_NE(ps.Peers[1], nullptr);
  EXPECT_EQ(ps.Peers[1]->Name, "one");
}

// A file cut off anywhere (a crash of some other writer, a full disk) must not load as a
// partial record; a config that fails to load leads to a new registration.
TEST_F(stateFiles, EveryTruncatedFileFailsToLoadAsTheZeroRecord) {
  const std::string config = peer::EncodeJSON(testConfig(1));
  // Takes every proper prefix, from the empty file to the one lacking just the last byte. The full
  // length is left out because it is valid.
  for (std::size_t n = 0; n < config.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "config.json of " << n << " bytes");
    writeFile(netDir() + "/config.json", config.substr(0, n));
    auto [pc, err] = peer::loadPeerConfig("office");
    ASSERT_THAT(err, testing::Not(basetest::IsOk()));
    // A damaged file must not look like a missing one.
    EXPECT_THAT(err, testing::Not(basetest::ErrorIs(lib::ErrNotExist)));
    EXPECT_EQ(pc, peer::LocalConfig{});
  }

  m::NetworkState ns;
  ns.Peers[0] = std::make_shared<const m::Peer>(m::Peer{.Name = "zero", .PublicIP = m::Bytes()});
  const std::string state = m::EncodeJSON(ns);
  // Samples a few cuts: an empty file, one byte, a cut at byte 20, and a file short of its last
  // byte only.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{20}, state.size() - 1}) {
    SCOPED_TRACE(testing::Message() << "state.json of " << n << " bytes");
    writeFile(netDir() + "/state.json", state.substr(0, n));
    auto [ps, err] = peer::loadNetworkState("office");
    EXPECT_THAT(err, testing::Not(basetest::IsOk()));
    EXPECT_EQ(ps, m::NetworkState{});
  }

  // The first entry is valid and the second is refused for its number 256. The record must still
  // come back empty, because loadDocument assigns the result only after the whole decode has
  // succeeded.
  writeFile(netDir() + "/state.json", R"({"Peers":[{"Name":"kept?"},{"PeerIP":256}]})");
  auto [ps, err] = peer::loadNetworkState("office");
  EXPECT_THAT(err, testing::Not(basetest::IsOk()));
  EXPECT_EQ(ps.Peers[0], nullptr);
}

// opsOverride swaps the store's system calls for one test.
class opsOverride {
 public:
  // The current calls are saved before the body replaces them, since members are initialized
  // first. The destructor puts them back even when an ASSERT leaves the test early.
  explicit opsOverride(peer::storeFileOps ops) : saved(peer::storeOps) { peer::storeOps = ops; }
  ~opsOverride() { peer::storeOps = saved; }
  // A copy would restore the calls a second time, at the end of its own lifetime.
  opsOverride(const opsOverride&) = delete;
  opsOverride& operator=(const opsOverride&) = delete;

 private:
  peer::storeFileOps saved;
};

// Counts calls for halfThenFailingWrite and choppyWrite, which behave differently by call number.
// It must be set to 0 before each store that uses them.
int writeCalls = 0;

ssize_t failingWrite(int, const void*, std::size_t) {
  errno = EIO;
  return -1;
}

// The first call reports a short write of n / 2 bytes, so the caller has to come back for the
// rest, and that second call finds the disk full. The .tmp is left holding half the document.
ssize_t halfThenFailingWrite(int fd, const void* buf, std::size_t n) {
  if (writeCalls++ == 0) return ::write(fd, buf, n / 2);
  errno = ENOSPC;
  return -1;
}

int failingFsync(int) {
  errno = EIO;
  return -1;
}

// choppyWrite is interrupted every other call and otherwise writes at most 7 bytes.
ssize_t choppyWrite(int fd, const void* buf, std::size_t n) {
  // The counter starts at 0, so the very first call is already interrupted, and progress comes on
  // calls 1, 3, 5 and so on.
  if (writeCalls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, std::min<std::size_t>(n, 7));
}

TEST_F(stateFiles, FailedWriteOrFsyncLeavesThePreviousFileAndATmp) {
  struct row {
    const char* name;
    peer::storeFileOps ops;
    std::string wantErr;
  };
  const std::string config = netDir() + "/config.json";
  // Each row replaces one call; the member not named keeps its default, the real write or fsync.
  const row rows[] = {
      {"write fails", {.write = failingWrite}, "write " + config + ".tmp: Input/output error"},
      {"write fails after half",
       {.write = halfThenFailingWrite},
       "write " + config + ".tmp: No space left on device"},
      {"fsync fails", {.fsync = failingFsync}, "fsync " + config + ".tmp: Input/output error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_OK(peer::storePeerConfig("office", testConfig(1))) << "first store";
    {
      // The override lives only in this inner block, so the later store in the same round uses the
      // real calls again.
      opsOverride failing(r.ops);
      writeCalls = 0;
      lib::Error err = peer::storePeerConfig("office", testConfig(2));
      EXPECT_EQ(err.Text(), r.wantErr);
    }
    // The failure came before the rename, so config.json still holds the first record in full, and
    // the unfinished data is confined to the .tmp.
    EXPECT_EQ(readFile(config), peer::EncodeJSON(testConfig(1)));
    EXPECT_TRUE(fs::exists(config + ".tmp"));
    auto [pc, err] = peer::loadPeerConfig("office");
    EXPECT_OK(err);
    EXPECT_EQ(pc, testConfig(1));

    // The store must cope with the leftover .tmp: it truncates it, writes the new record and
    // renames it away.
    ASSERT_OK(peer::storePeerConfig("office", testConfig(3))) << "next store";
    EXPECT_EQ(readFile(config), peer::EncodeJSON(testConfig(3)));
    EXPECT_FALSE(fs::exists(config + ".tmp"));
  }
}

TEST_F(stateFiles, StoreWritesThroughShortAndInterruptedWrites) {
  opsOverride choppy({.write = choppyWrite});
  writeCalls = 0;
  ASSERT_OK(peer::storePeerConfig("office", testConfig(4))) << "store";
  // Shows that the loop was really exercised: 21 calls mean 11 interruptions and 10 writes of at
  // most 7 bytes each.
  EXPECT_GT(writeCalls, 20);
  auto [pc, err] = peer::loadPeerConfig("office");
  EXPECT_OK(err);
  EXPECT_EQ(pc, testConfig(4));
}

TEST_F(stateFiles, OpenFailureNamesTheTemporaryFile) {
  // With a plain file at .zarn both mkdir calls fail, but mkdirAll reports nothing; the open of
  // the .tmp is the first step to return the error.
  writeFile(home + "/.zarn", "a file where the directory should be");
  lib::Error err = peer::storeStartupCount("office", 1);
  EXPECT_EQ(err.Text(), "open " + netDir() + "/startup_count.json.tmp: Not a directory");
}

}  // namespace
