/*
 * Tests the certificate cache against real temporary directories and real environment variables.
 * The directory tests set the variables through a guard object and compare the computed path, the
 * created directory or the error text. The file tests share a fixture with a store in a fresh
 * directory, write keys and certificates through it, and then check modes, leftover files and what
 * loads back. Damaged files are planted directly at the path that the store computes, which ties
 * those tests to its naming scheme.
 */
#include "lib/acme/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "lib/acme/certified_key.hpp"
#include "lib/acme/challenge_cert.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/os.hpp"

namespace {

using testing::HasSubstr;

// envVar sets or unsets a variable for one test and puts the old value back.
class envVar {
 public:
  // The old value is copied into a string, because the pointer from getenv may no longer be good
  // once the variable changes. The name is kept as a bare pointer, so it must outlive the object;
  // the tests pass literals.
  envVar(const char* n, std::optional<std::string> value) : name(n) {
    if (const char* old = std::getenv(name)) saved = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // An empty saved means that the variable was not set before, so it is removed rather than set to
  // "".
  ~envVar() {
    if (saved)
      ::setenv(name, saved->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A copy would restore the old value a second time, perhaps over a later change.
  envVar(const envVar&) = delete;
  envVar& operator=(const envVar&) = delete;

 private:
  const char* name;
  std::optional<std::string> saved;
};

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. If stat fails, the test is marked as failed and the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // The directory iterator promises no order, so sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CacheDir, FollowsXDGCacheHomeThenHome) {
  using opt = std::optional<std::string>;
  struct row {
    opt xdg, home;
    std::string want;
  };
  // The rows cross set, empty and unset values for both variables, and add trailing slashes and a
  // HOME of "/". Where neither variable has text, the path falls back to the root.
  const row rows[] = {
      {"/x/cache", "/home/u", "/x/cache/zarn-hub-acme"},
      {"/x/cache/", "/home/u", "/x/cache/zarn-hub-acme"},
      {"/x/cache", "", "/x/cache/zarn-hub-acme"},
      {"/x/cache", std::nullopt, "/x/cache/zarn-hub-acme"},
      {"", "/home/u", "/home/u/.cache/zarn-hub-acme"},
      {std::nullopt, "/home/u", "/home/u/.cache/zarn-hub-acme"},
      {std::nullopt, "/home/u/", "/home/u/.cache/zarn-hub-acme"},
      {std::nullopt, "/", "/.cache/zarn-hub-acme"},
      {"", "", "/.cache/zarn-hub-acme"},
      {"", std::nullopt, "/.cache/zarn-hub-acme"},
      {std::nullopt, "", "/.cache/zarn-hub-acme"},
      {std::nullopt, std::nullopt, "/.cache/zarn-hub-acme"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "XDG_CACHE_HOME=" << r.xdg.value_or("(unset)")
                                    << " HOME=" << r.home.value_or("(unset)"));
    // Both guards end with each pass, so a row starts from the original environment and not from
    // the row before.
    envVar x("XDG_CACHE_HOME", r.xdg);
    envVar h("HOME", r.home);
    EXPECT_EQ(acme::cacheDirPath(), r.want);
  }
}

TEST(CacheDir, MakesTheDirectoryAndItsParentsPrivate) {
  basetest::TempDir tmp;
  struct row {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  // In the first row both "xdg" and "xdg/deeper" are missing, and HOME is set too but must lose.
  // In the second the empty variable hands over to HOME, whose directory does not exist yet
  // either.
  const row rows[] = {
      {tmp.File("xdg/deeper"), tmp.Path(), tmp.File("xdg/deeper/zarn-hub-acme")},
      {"", tmp.File("home"), tmp.File("home/.cache/zarn-hub-acme")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    envVar x("XDG_CACHE_HOME", r.xdg);
    envVar h("HOME", r.home);
    auto dir = acme::CacheDir();
    ASSERT_OK(dir);
    EXPECT_EQ(*dir, r.want);
    EXPECT_EQ(modeOf(*dir), 0700u);
    // A second start finds it there.
    auto again = acme::CacheDir();
    ASSERT_OK(again);
  }
}

TEST(CacheDir, ReportsWhatCannotBeMade) {
  basetest::TempDir tmp;
  ASSERT_OK(acme::writeFileAtomic(tmp.File("file"), "x", 0600));
  // The mkdir for the file itself reports EEXIST and is passed over. The next one, below the file,
  // fails with ENOTDIR, which is why the expected message names the longer path.
  envVar x("XDG_CACHE_HOME", tmp.File("file"));  // a file where a directory must go
  auto dir = acme::CacheDir();
  ASSERT_THAT(dir, testing::Not(basetest::IsOk()));
  EXPECT_EQ(dir.error().Text(),
            "certificate cache: mkdir " + tmp.File("file") + "/zarn-hub-acme: Not a directory");
}

class cacheFileTest : public testing::Test {
 protected:
  // Members are initialized in the order of declaration, so tmp must stay above store, which takes
  // its path.
  basetest::TempDir tmp;
  acme::cache store{tmp.Path()};
  static constexpr std::string_view dirURL = "https://ca.test/dir";
};

TEST_F(cacheFileTest, KeyFilesArePrivateAndReadBack) {
  auto key = acme::accountKey::Generate();
  ASSERT_OK(key);
  ASSERT_OK(store.StoreAccountKey(*key));
  auto ck = acme::newChallengeCertificate("hub.test", "x");  // any certificate for the name
  ASSERT_OK(ck);
  ASSERT_OK(
      store.StoreCertificate("hub.test", dirURL, acme::chainPEM(**ck), acme::keyPEM((*ck)->key)));

  auto path = store.CertificatePath("hub.test", dirURL);
  ASSERT_OK(path);
  EXPECT_EQ(modeOf(store.AccountKeyPath()), 0600u);
  EXPECT_EQ(modeOf(*path), 0600u);
  // The matcher wants exactly two entries. "account.key" sorts before the certificate's file,
  // whose name starts with "hub.test" and ends in a hash, hence the wildcard.
  EXPECT_THAT(dirEntries(tmp.Path()), testing::ElementsAre("account.key", testing::_))
      << "temporary files were left behind";

  auto keyBack = store.LoadAccountKey();
  ASSERT_OK(keyBack);
  EXPECT_EQ(keyBack->JWK(), key->JWK());
  auto certBack = store.LoadCertificate("hub.test", dirURL);
  ASSERT_OK(certBack);
  // X509_cmp gives 0 for equal certificates, so this compares the certificates themselves and not
  // the pointers.
  EXPECT_EQ(X509_cmp((*certBack)->leaf, (*ck)->leaf), 0);
  EXPECT_EQ((*certBack)->notAfter, (*ck)->notAfter);
}

TEST_F(cacheFileTest, ReplacingAFileKeepsItPrivate) {
  std::string path = tmp.File("f");
  // The first file is deliberately more open. The rename puts a new file in its place, so 0600 has
  // to come from the second call and nothing of 0644 may remain.
  ASSERT_OK(acme::writeFileAtomic(path, "old", 0644));
  ASSERT_OK(acme::writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*lib::ReadFile(path), "new");
  EXPECT_THAT(dirEntries(tmp.Path()), testing::ElementsAre("f"));
}

TEST_F(cacheFileTest, LoadsOnlyACertificateThatFitsHostAuthorityAndKey) {
  auto ck = acme::newChallengeCertificate("hub.test", "x");
  // Same host and same challenge text, but a key of its own: the "foreign key" row relies on the
  // two keys being different.
  auto other = acme::newChallengeCertificate("hub.test", "x");
  ASSERT_OK(ck);
  ASSERT_OK(other);
  std::string chain = acme::chainPEM(**ck);
  ASSERT_OK(store.StoreCertificate("hub.test", dirURL, chain, acme::keyPEM((*ck)->key)));

  // The name is part of the file name, so another name finds no file; another authority
  // neither.
  auto wrongHost = store.LoadCertificate("other.test", dirURL);
  EXPECT_THAT(wrongHost, basetest::ErrorIs(lib::ErrNotExist));
  auto wrongCA = store.LoadCertificate("hub.test", "https://staging.ca.test/dir");
  EXPECT_THAT(wrongCA, basetest::ErrorIs(lib::ErrNotExist));

  // A file whose key is not the certificate's, or which is broken, is refused with its path.
  std::string path = *store.CertificatePath("hub.test", dirURL);
  struct row {
    std::string name, content, want;
  };
  // Contents follow the stored layout, key before chain, with one part swapped or left out. The
  // last row has neither part, and the expected text shows that the key's failure is the one
  // reported.
  const row rows[] = {
      {"foreign key", acme::keyPEM((*other)->key) + chain, "does not match its private key"},
      {"no certificate", acme::keyPEM((*ck)->key), "reading the certificate"},
      {"no key", chain, "reading the certificate key"},
      {"garbage", "garbage", "reading the certificate key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row overwrites the file of the row before, at the very path that LoadCertificate will
    // open.
    ASSERT_OK(acme::writeFileAtomic(path, r.content, 0600));
    auto got = store.LoadCertificate("hub.test", dirURL);
    ASSERT_THAT(got, testing::Not(basetest::IsOk()));
    // A damaged file must not look like a missing one, or a caller could not tell an empty cache
    // from a broken one.
    EXPECT_THAT(got, testing::Not(basetest::ErrorIs(lib::ErrNotExist)));
    EXPECT_THAT(got.error().Text(), HasSubstr(path));
    EXPECT_THAT(got.error().Text(), HasSubstr(r.want));
  }
}

TEST_F(cacheFileTest, HostNamesThatCannotNameAFileAreRefused) {
  // The names cover an empty host, slashes, dots at either end, doubled dots, an uppercase letter,
  // a space and a newline.
  for (std::string_view host :
       {"", "../x", "a/b", ".hidden", "a..b", "Hub.test", "hub.test.", "a b", "a\nb"}) {
    SCOPED_TRACE(host);
    auto p = store.CertificatePath(host, "https://ca.test/dir");
    ASSERT_THAT(p, testing::Not(basetest::IsOk()));
    EXPECT_THAT(p.error().Text(), HasSubstr("cannot name a cache file"));
  }
  // The counterpart: hyphens, even doubled, digits and inner dots are all accepted.
  EXPECT_OK(store.CertificatePath("xn--bcher-kva.example-1.test", "https://ca.test/dir"));
}

TEST(cache, WithoutADirectoryNothingIsKept) {
  acme::cache none{""};
  auto key = acme::accountKey::Generate();
  ASSERT_OK(key);
  // The store reports success although it writes nothing, so the load after it still finds no key.
  // Callers can thus run without a cache and need no special case.
  EXPECT_OK(none.StoreAccountKey(*key));
  EXPECT_THAT(none.LoadAccountKey(), basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_THAT(none.LoadCertificate("hub.test", "https://ca.test/dir"),
              basetest::ErrorIs(lib::ErrNotExist));
}

}  // namespace
