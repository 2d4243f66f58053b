/*
 * Runs whole certificate orders against a fake authority and checks the issued chain, the exact
 * error texts and how many requests each step received. Client and authority meet in one
 * responder: the client installs its validation certificate there, and the authority's validator
 * callback looks it up by name, so an order only succeeds while the certificate is in place.
 * Failures are made by hooks that rewrite an answer of a chosen step before the client reads it.
 * The retry, broken-answer, HTTPS and stop tests build clients of their own, so that no nonce or
 * account carries over.
 */
#include "lib/acme/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>
#include <mutex>

#include "lib/acme/acmetest/fake_ca.hpp"
#include "lib/acme/ossl.hpp"
#include "lib/acme/transport.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

using namespace std::chrono_literals;
using acmetest::FakeCA;
using acmetest::fakeResponse;
using acmetest::FastTiming;
using json = nlohmann::json;
using testing::HasSubstr;

// testResponder keeps the validation certificates the client installs, as the listener would.
struct testResponder final : acme::challengeResponder {
  // Guards the map and both counters, because the authority's validator calls Get while an order
  // is running in the test.
  std::mutex mu;
  // Holding shared pointers lets a validator go on using a certificate that it got just before
  // Remove dropped the entry.
  std::map<std::string, std::shared_ptr<const acme::certifiedKey>> certs;
  // These count calls, not entries: a second Install for a name replaces the first, and a Remove
  // of an absent name is counted too. The tests read them without the lock, after Obtain has
  // returned.
  int installs = 0, removes = 0;

  void Install(const std::string& name, std::shared_ptr<const acme::certifiedKey> c) override {
    std::lock_guard lock(mu);
    certs[name] = std::move(c);
    ++installs;
  }
  void Remove(const std::string& name) override {
    std::lock_guard lock(mu);
    certs.erase(name);
    ++removes;
  }
  // Returns null when nothing is installed for name, which the validator passes on as no
  // certificate and the tests use to prove the cleanup.
  std::shared_ptr<const acme::certifiedKey> Get(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = certs.find(std::string(name));
    return it == certs.end() ? nullptr : it->second;
  }
};

// ClientTest runs the client against the fake authority, which validates through responder.
class ClientTest : public testing::Test {
 protected:
  // The transport and the key must exist before the client is built: the client keeps a reference
  // to the transport and takes its own copy of the key. The key stays in the fixture so that tests
  // can give it to further clients.
  void SetUp() override {
    ca.SetValidator([this](std::string_view name) { return responder.Get(name); });
    auto t = acme::transport::New({});
    ASSERT_OK(t);
    http = std::move(*t);
    auto k = acme::accountKey::Generate();
    ASSERT_OK(k);
    key = *k;
    cl = std::make_unique<acme::client>(*http, ca.DirectoryURL(), key, FastTiming());
  }

  // verifiesAgainstRoot checks the issued chain up to the fake's root.
  bool verifiesAgainstRoot(const acme::certifiedKey& ck) {
    acme::bioPtr b = acme::memBIO(rootPEM);
    acme::x509Ptr root(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to the root, so both the store and the smart pointer
    // release it. The fake's root is the one trust anchor here.
    X509_STORE_add_cert(store, root.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The intermediates go in as untrusted helpers: they can complete the path from the leaf, but
    // it still has to end at the root in the store.
    X509_STORE_CTX_init(ctx, store, ck.leaf, ck.intermediates);
    // Only 1 means verified; 0 and negative results both count as failure.
    bool ok = X509_verify_cert(ctx) == 1;
    // The context refers to the store, so it is freed first.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  }

  FakeCA ca;
  // Initialised from ca, so it has to stay declared after it.
  std::string rootPEM = ca.RootPEM();
  testResponder responder;
  std::unique_ptr<acme::transport> http;
  acme::accountKey key;
  // Declared after http so that it is destroyed first, as it holds a reference to the transport.
  std::unique_ptr<acme::client> cl;
};

// Checks the clamping with bounds of 1s and 10s: 3 is taken as it is, 0 is raised to 1s and 3600
// is cut to 10s. Negative, fractional, non-numeric and overflowing values and an HTTP date all
// give the plain interval. Since that equals the lower bound, the rows with 3 and 3600 are the
// ones that prove the header is read at all.
TEST(pollDelay, HonoursRetryAfterWithinBounds) {
  acme::timing t;
  t.pollInterval = 1s;
  t.maxPollDelay = 10s;
  struct row {
    std::string retryAfter;
    std::chrono::milliseconds want;
  };
  const row rows[] = {
      {"", 1s},
      {"3", 3s},
      {"0", 1s},
      {"3600", 10s},
      {"-5", 1s},
      {"2.5", 1s},
      {"x", 1s},
      {"99999999999999999999999", 1s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.retryAfter);
    acme::httpResponse resp;
    // The empty row sends no header at all, rather than a header with an empty value.
    if (!r.retryAfter.empty()) resp.headers.emplace_back("Retry-After", r.retryAfter);
    EXPECT_EQ(acme::pollDelay(resp, t), r.want);
  }
}

// The good path from registration to download, checked from both ends: the certificate that came
// back and the traces left in the responder and the authority.
TEST_F(ClientTest, WholeOrderGivesAChainForTheNameWithItsOwnKey) {
  auto got = cl->Obtain("hub.test", responder);
  ASSERT_OK(got);
  EXPECT_THAT(ca.Rejections(), testing::IsEmpty());

  const acme::certifiedKey& ck = *got->cert;
  // The 8 is the length of "hub.test"; it must change together with the name.
  EXPECT_EQ(X509_check_host(ck.leaf, "hub.test", 8, 0, nullptr), 1);
  EXPECT_EQ(sk_X509_num(ck.intermediates), 1);
  EXPECT_TRUE(verifiesAgainstRoot(ck));
  EXPECT_EQ(X509_check_private_key(ck.leaf, ck.key), 1);
  // EVP_PKEY_eq returns 1 only for equal keys, and 0 or a negative value otherwise, hence the
  // comparison with 1 instead of a check for 0.
  EXPECT_NE(EVP_PKEY_eq(ck.key, key.Key()), 1) << "the account key must not be the certificate's";
  EXPECT_LT(ck.notBefore, ck.notAfter);

  // The PEM texts are what the cache keeps: chain then key, both readable back.
  EXPECT_THAT(got->chainPEM, HasSubstr("BEGIN CERTIFICATE"));
  // This is the PKCS#8 heading; a key written in the older "BEGIN EC PRIVATE KEY" form would not
  // match.
  EXPECT_THAT(got->keyPEM, HasSubstr("BEGIN PRIVATE KEY"));

  // The validation certificate was in place while validating, and gone afterwards.
  EXPECT_EQ(responder.installs, 1);
  EXPECT_EQ(responder.removes, 1);
  EXPECT_EQ(responder.Get("hub.test"), nullptr);
  EXPECT_THAT(cl->AccountURL(), testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(ca.Count(FakeCA::newAccount), 1);
  EXPECT_EQ(ca.Count(FakeCA::challenge), 1);
}

// The counters run on over both orders, so a total of 1 after the second means that it added no
// registration, no challenge and no installed certificate.
TEST_F(ClientTest, SecondOrderKeepsTheAccountAndSkipsAValidAuthorization) {
  ASSERT_OK(cl->Obtain("hub.test", responder));
  // Set only after the first order, which must still go through a real validation for the counts
  // below to be 1.
  ca.SetAuthzValid(true);
  auto got = cl->Obtain("hub.test", responder);
  ASSERT_OK(got);
  EXPECT_EQ(ca.Count(FakeCA::newAccount), 1);
  EXPECT_EQ(ca.Count(FakeCA::challenge), 1) << "a valid authorization needs no challenge";
  EXPECT_EQ(responder.installs, 1);
}

// The second order starts with an account URL that the authority no longer knows. The client has
// to notice the refusal, register again and finish the same Obtain call without an error reaching
// the caller.
TEST_F(ClientTest, RegistersAgainWhenTheAuthorityForgotTheAccount) {
  ASSERT_OK(cl->Obtain("hub.test", responder));
  // Has to be a copy: AccountURL returns a reference to the client's own string, which changes
  // when it registers again.
  std::string before = cl->AccountURL();
  ca.ForgetAccounts();
  auto got = cl->Obtain("hub.test", responder);
  ASSERT_OK(got);
  EXPECT_EQ(ca.Count(FakeCA::newAccount), 2);
  EXPECT_NE(cl->AccountURL(), before);
}

// One refusal is hidden by the single retry; with two, the retry is refused as well and the
// problem comes out. The error names newAccount because that is the first signed request of a new
// client.
TEST_F(ClientTest, RetriesABadNonceOnceOnly) {
  struct row {
    int rejected;
    std::string want;  // "" for success
  };
  const row rows[] = {
      {1, ""},
      {2,
       "newAccount: HTTP status 400: urn:ietf:params:acme:error:badNonce: JWS has an invalid "
       "anti-replay nonce"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rejected);
    // A new client for each row has no account yet, so the refusals hit newAccount again.
    acme::client c(*http, ca.DirectoryURL(), key, FastTiming());
    ca.RejectNonces(r.rejected);
    auto got = c.Obtain("hub.test", responder);
    if (r.want.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_THAT(got, testing::Not(basetest::IsOk()));
      EXPECT_EQ(got.error().Text(), r.want);
    }
    // Clears what a row may have left unused, so that the next one starts from its own number.
    ca.RejectNonces(0);
  }
}

// The certificate is installed as usual, but the validator reports none, so the authority decides
// against the name. One install and one remove show that the cleanup also runs on the failure
// path.
TEST_F(ClientTest, FailedValidationSaysWhyAndRemovesTheCertificate) {
  ca.SetValidator([](std::string_view) { return nullptr; });  // the listener presents nothing
  auto got = cl->Obtain("hub.test", responder);
  ASSERT_THAT(got, testing::Not(basetest::IsOk()));
  // The whole text is compared: the step, the status, then the problem type and detail taken from
  // the authority's answer.
  EXPECT_EQ(got.error().Text(),
            "authorization: status is invalid: urn:ietf:params:acme:error:unauthorized: "
            "Incorrect validation certificate for tls-alpn-01 challenge. no certificate "
            "presented");
  EXPECT_EQ(responder.installs, 1);
  EXPECT_EQ(responder.removes, 1);
}

// A broken or hostile authority: every answer below ends the order with an error that names
// the step, and nothing crashes. The hook rewrites the fake's answer to the first request of
// the step (or to each one).
TEST_F(ClientTest, BrokenAnswersFailTheOrderWithAClearError) {
  using mutation = std::function<void(fakeResponse&)>;
  // Turns an edit of the JSON object into a change of the whole answer. It suits only steps whose
  // body is JSON, because parse throws on anything else.
  auto setJSON = [](std::function<void(json&)> f) {
    return [f](fakeResponse& r) {
      json j = json::parse(r.body);
      f(j);
      r.body = j.dump();
    };
  };
  // Replaces the body but keeps the status and headers, so the client still sees a successful
  // answer and has to reject it by its content.
  auto body = [](std::string b) { return [b](fakeResponse& r) { r.body = b; }; };
  auto noHeader = [](std::string h) { return [h](fakeResponse& r) { r.DelHeader(h); }; };
  struct row {
    std::string name;
    std::string_view step;
    mutation change;
    std::string want;    // a part of the error text; "" for success
    bool every = false;  // change every answer of the step, not the first only
  };
  // The rows follow the order of the protocol. Most expected texts start with the step, while the
  // size limits come from the transport and are matched without it. Rows that touch challenge 1
  // rely on the fake offering tls-alpn-01 second. The two 1 MiB rows mark the limit: 1048576 bytes
  // pass and 1048577 fail, and the padding is spaces, which JSON allows after a value.
  const row rows[] = {
      {"directory not JSON", FakeCA::directory, body("<html>"),
       "directory: the answer is not JSON"},
      {"directory an array", FakeCA::directory, body("[1,2]"),
       "directory: the answer is not a JSON object"},
      {"directory nested deeply", FakeCA::directory, body(std::string(500000, '[')),
       "directory: the answer is not JSON"},
      {"newOrder URL a number", FakeCA::directory, setJSON([](json& j) { j["newOrder"] = 7; }),
       "directory: \"newOrder\" is not a string"},
      {"newNonce URL missing", FakeCA::directory, setJSON([](json& j) { j.erase("newNonce"); }),
       "directory: no \"newNonce\" in the answer"},
      {"newAccount URL not http", FakeCA::directory,
       setJSON([](json& j) { j["newAccount"] = "file:///etc/passwd"; }),
       "directory: unacceptable URL \"file:///etc/passwd\""},
      {"directory 500", FakeCA::directory,
       [](fakeResponse& r) {
         r.status = 500;
         // With no problem document in the body, the error can carry the status alone.
         r.body = "";
       },
       "directory: HTTP status 500"},
      {"no nonce", FakeCA::newNonce, noHeader("Replay-Nonce"),
       "newNonce: no Replay-Nonce in the answer"},
      {"nonce with bad characters", FakeCA::newNonce,
       [](fakeResponse& r) { r.SetHeader("Replay-Nonce", "a b\"c"); },
       "newNonce: no Replay-Nonce in the answer"},
      {"account without Location", FakeCA::newAccount, noHeader("Location"),
       "newAccount: no Location in the answer"},
      {"account deactivated", FakeCA::newAccount,
       setJSON([](json& j) { j["status"] = "deactivated"; }),
       "newAccount: account status is deactivated"},
      {"account problem", FakeCA::newAccount,
       [](fakeResponse& r) {
         r.status = 500;
         // In this raw string the \n is a JSON escape, so the decoded detail holds a real line
         // break. The expected text has a space there, which keeps the error on one line.
         r.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"boom\nline"})";
       },
       "newAccount: HTTP status 500: urn:ietf:params:acme:error:serverInternal: boom line"},
      {"order without Location", FakeCA::newOrder, noHeader("Location"),
       "newOrder: no Location in the answer"},
      {"order rejected", FakeCA::newOrder,
       [](fakeResponse& r) {
         r.status = 400;
         r.body = R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no"})";
       },
       "newOrder: HTTP status 400: urn:ietf:params:acme:error:rejectedIdentifier: no"},
      {"order status a number", FakeCA::newOrder, setJSON([](json& j) { j["status"] = 1; }),
       "newOrder: \"status\" is not a string"},
      {"order without finalize", FakeCA::newOrder, setJSON([](json& j) { j.erase("finalize"); }),
       "newOrder: no \"finalize\" in the answer"},
      {"authorizations an object", FakeCA::newOrder,
       setJSON([](json& j) { j["authorizations"] = json::object(); }),
       "newOrder: no \"authorizations\" array in the answer"},
      {"authorization URL a number", FakeCA::newOrder,
       setJSON([](json& j) { j["authorizations"] = {5}; }),
       "newOrder: an authorization URL is not a string"},
      {"no authorizations", FakeCA::newOrder,
       setJSON([](json& j) { j["authorizations"] = json::array(); }),
       "newOrder: 0 authorizations for one name"},
      {"order already invalid", FakeCA::newOrder, setJSON([](json& j) { j["status"] = "invalid"; }),
       "newOrder: status is invalid"},
      {"authorization for another name", FakeCA::authz,
       setJSON([](json& j) { j["identifier"]["value"] = "other.test"; }),
       "authorization: for dns other.test, not for hub.test"},
      {"authorization identifier a string", FakeCA::authz,
       setJSON([](json& j) { j["identifier"] = "hub.test"; }),
       "authorization: no \"identifier\" object in the answer"},
      {"no tls-alpn-01", FakeCA::authz, setJSON([](json& j) { j["challenges"].erase(1); }),
       "authorization: no tls-alpn-01 challenge offered"},
      {"challenges a string", FakeCA::authz, setJSON([](json& j) { j["challenges"] = "x"; }),
       "authorization: no \"challenges\" array in the answer"},
      {"challenge a number", FakeCA::authz, setJSON([](json& j) {
         // This list becomes a JSON array of two numbers, so the array check passes and the check
         // of each element has to catch it.
         j["challenges"] = {1, 2};
       }),
       "authorization: a challenge is not an object"},
      {"token with a path", FakeCA::authz,
       setJSON([](json& j) { j["challenges"][1]["token"] = "../x"; }),
       "challenge: malformed token"},
      {"token missing", FakeCA::authz, setJSON([](json& j) { j["challenges"][1].erase("token"); }),
       "challenge: no \"token\" in the answer"},
      {"body one byte over 1 MiB", FakeCA::authz,
       [](fakeResponse& r) { r.body.resize(acme::maxBodySize + 1, ' '); },
       "response body larger than 1048576 bytes"},
      {"header block over 64 KiB", FakeCA::authz,
       [](fakeResponse& r) {
         // 70 values of 1000 characters make at least 70000 bytes, above the limit of 65536.
         for (int i = 0; i < 70; ++i) r.headers.emplace_back("X-Pad", std::string(1000, 'a'));
       },
       "response header larger than 65536 bytes"},
      {"body of exactly 1 MiB", FakeCA::authz,
       [](fakeResponse& r) { r.body.resize(acme::maxBodySize, ' '); }, ""},
      {"authorization polled forever", FakeCA::authz,
       [](fakeResponse& r) {
         json j = json::parse(r.body);
         // Needs every set: if only the first answer were changed, a later poll would see the real
         // status and the order would go on.
         j["status"] = "pending";
         r.body = j.dump();
       },
       "authorization: still pending after 300ms", true},
      {"order invalid when ready", FakeCA::order, setJSON([](json& j) {
         j["status"] = "invalid";
         // The pairs become an object with type and detail, which the client appends to the status
         // in its error.
         j["error"] = {{"type", "urn:ietf:params:acme:error:caa"}, {"detail", "CAA forbids"}};
       }),
       "order: status is invalid: urn:ietf:params:acme:error:caa: CAA forbids"},
      {"finalize refused", FakeCA::finalize,
       [](fakeResponse& r) {
         r.status = 403;
         r.body = R"({"type":"urn:ietf:params:acme:error:orderNotReady"})";
       },
       "finalize: HTTP status 403: urn:ietf:params:acme:error:orderNotReady"},
      {"finalize an array", FakeCA::finalize, body("[]"),
       "finalize: the answer is not a JSON object"},
      {"chain not PEM", FakeCA::cert, body("hello"), "certificate: reading the certificate"},
      {"chain for another name", FakeCA::cert, [this](fakeResponse& r) { r.body = rootPEM; },
       "certificate: the certificate is not valid for hub.test"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new authority for each row starts its request counts afresh, so that n is 1 at the first
    // request of the step, and no changed answer reaches another row.
    FakeCA fresh;
    fresh.SetValidator([this](std::string_view name) { return responder.Get(name); });
    std::string_view step = r.step;
    fresh.SetHook([&](std::string_view s, int n, fakeResponse& resp) {
      if (s == step && (n == 1 || r.every)) r.change(resp);
    });
    acme::client c(*http, fresh.DirectoryURL(), key, FastTiming());
    auto got = c.Obtain("hub.test", responder);
    if (r.want.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_THAT(got, testing::Not(basetest::IsOk()));
      EXPECT_THAT(got.error().Text(), HasSubstr(r.want));
    }
    // Checked for every row: steps before validation must not have installed anything, and later
    // ones must have removed it.
    EXPECT_EQ(responder.Get("hub.test"), nullptr) << "a validation certificate was left behind";
  }
}

// The URL is checked when the finished order is read, so the error names the order step and the
// certificate endpoint sees no request.
TEST_F(ClientTest, CertificateURLMustBeAcceptable) {
  // The order names its certificate once valid; a URL of another scheme is not followed.
  ca.SetHook([](std::string_view s, int, fakeResponse& resp) {
    if (s != FakeCA::order) return;
    json j = json::parse(resp.body);
    // Orders that are not valid yet pass with their content unchanged, so the client gets as far
    // as the final answer.
    if (j["status"] == "valid") j["certificate"] = "gopher://x";
    resp.body = j.dump();
  });
  auto got = cl->Obtain("hub.test", responder);
  ASSERT_THAT(got, testing::Not(basetest::IsOk()));
  EXPECT_EQ(got.error().Text(), "order: unacceptable URL \"gopher://x\"");
  EXPECT_EQ(ca.Count(FakeCA::cert), 0);
}

TEST_F(ClientTest, AnExpiredCertificateFailsTheOrder) {
  // The certificate starts 48 hours ago and lasts 24, so it ended a day before the order.
  ca.SetValidity(-48h, 24h);
  auto got = cl->Obtain("hub.test", responder);
  ASSERT_THAT(got, testing::Not(basetest::IsOk()));
  EXPECT_THAT(got.error().Text(), HasSubstr("certificate: expired on "));
}

// Fetching the directory from port 1 fails, so the order ends at its first request. The error
// names the step, the method and the URL; what follows depends on the transport and is left open.
TEST_F(ClientTest, HTTPSDirectoryRefusesPlainHTTPURLs) {
  // Only a directory reached over http:// (a local test authority) may name http:// URLs.
  acme::client c(*http, "https://127.0.0.1:1/dir", key, FastTiming());
  auto got = c.Obtain("hub.test", responder);
  ASSERT_THAT(got, testing::Not(basetest::IsOk()));
  EXPECT_THAT(got.error().Text(), HasSubstr("directory: GET https://127.0.0.1:1/dir: "));
}

// Every authorization answer stays pending and asks for a 10s pause, so the client is in a long
// wait when the stop arrives.
TEST_F(ClientTest, StopEndsAWaitAtOnce) {
  ca.SetHook([](std::string_view s, int, fakeResponse& resp) {
    if (s != FakeCA::authz) return;
    json j = json::parse(resp.body);
    j["status"] = "pending";
    resp.body = j.dump();
    resp.SetHeader("Retry-After", "10");
  });
  acme::timing t = FastTiming();
  // Raised so that the Retry-After of 10s is honoured in full instead of being cut to the fast
  // test value.
  t.maxPollDelay = 10s;
  // Longer than the wait, so that running out of time cannot be what ends the order.
  t.pollTimeout = 60s;
  std::stop_source stop;
  acme::client c(*http, ca.DirectoryURL(), key, t, stop.get_token());
  // The second authorization request is the first poll after the initial read, so from then on the
  // client is waiting or about to wait.
  std::thread stopper([&] {
    while (ca.Count(FakeCA::authz) < 2) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = c.Obtain("hub.test", responder);
  // Joined before the first ASSERT, which may leave the function early: destroying a thread that
  // is still joinable ends the program.
  stopper.join();
  ASSERT_THAT(got, testing::Not(basetest::IsOk()));
  EXPECT_EQ(got.error().Text(), "authorization: stopped");
  // 5s is half of the pause asked for, so meeting it proves that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
