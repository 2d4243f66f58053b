#include "peer/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/version.hpp"
#include "peer/peertest/fake_hub.hpp"

namespace peer {
namespace {

TEST(WithPath, ReplacesOnlyThePath) {
  struct row {
    std::string raw;
    bool ok;
    std::string want;
  };
  const row rows[] = {
      {"http://hub.example", true, "http://hub.example/peer/init/"},
      {"https://hub.example:8443/", true, "https://hub.example:8443/peer/init/"},
      {"https://hub.example/some/where/", true, "https://hub.example/peer/init/"},
      {"http://hub.example:8080/x?net=office", true,
       "http://hub.example:8080/peer/init/?net=office"},
      {"http://[2001:db8::1]:80/", true, "http://[2001:db8::1]:80/peer/init/"},
      // Addresses without a scheme and host, or of another scheme, are URLs that no request
      // reaches: they are kept, and the exchange fails.
      {"hub.example", true, "hub.example"},
      {"hub.example:8080", true, "hub.example:8080"},
      {"/peer/", true, "/peer/"},
      {"", true, ""},
      {"ftp://hub.example/", true, "ftp://hub.example/peer/init/"},
      {"http://hub example/", false, ""},  // not a host
      {"http://[2001:db8::1/", false, ""},
      {"http://hub.example/\n", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    lib::Result<std::string> got = withPath(r.raw, "/peer/init/");
    if (!r.ok) {
      EXPECT_THAT(got, testing::Not(basetest::IsOk())) << *got;
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(HTTPClient, AddressWithoutHTTPSchemeReachesNothing) {
  peertest::fakeHub hub([](const peertest::hubRequest&) {
    return peertest::hubAnswer(peertest::hubReply(200, "ok"));
  });
  const std::string hostPort = hub.URL().substr(std::string("http://").size());
  // libcurl on its own would take the first for "http://" and send the request to the hub.
  const std::string rows[] = {hostPort, hostPort + "/peer/init/", hostPort + "/?next=http://x",
                              "ftp://" + hostPort + "/x/"};
  for (const std::string& url : rows) {
    SCOPED_TRACE(url);
    httpClient c;
    lib::Result<httpResponse> resp = c.Do("POST", url, "{}\n", "key");
    ASSERT_THAT(resp, testing::Not(basetest::IsOk())) << resp->body;
    EXPECT_THAT(resp, testing::Not(basetest::ErrorIs(errReadBody)));
    EXPECT_NE(resp.error().Text().find("POST \"" + url + "\": "), std::string::npos)
        << resp.error().Text();
  }
  EXPECT_TRUE(hub.Requests().empty());
}

TEST(HTTPClient, SendsBasicAuthWithEmptyUserAndNoContentType) {
  peertest::fakeHub hub([](const peertest::hubRequest&) {
    return peertest::hubAnswer(peertest::hubReply(200, "ok"));
  });
  httpClient c;
  lib::Result<httpResponse> resp =
      c.Do("POST", hub.URL() + "/peer/init/", "{\"a\":1}\n", "k3y:with colon");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");

  const auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/peer/init/");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}\n");
  EXPECT_EQ(reqs[0].header("Content-Length"), "8");
  // base64 of ":k3y:with colon": the user name is empty, the whole key is the password.
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic OmszeTp3aXRoIGNvbG9u");
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
}

TEST(HTTPClient, GetHasNoBody) {
  peertest::fakeHub hub([](const peertest::hubRequest&) {
    return peertest::hubAnswer(peertest::hubReply(401, "x\n"));
  });
  httpClient c;
  lib::Result<httpResponse> resp = c.Do("GET", hub.URL() + "/peer/fetch-state/", {}, "key");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 401);  // a refusal is a reply like any other
  EXPECT_EQ(resp->body, "x\n");
  const auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Content-Length"), std::nullopt);
}

TEST(HTTPClient, Failures) {
  struct row {
    std::string name;
    std::string reply;
    bool readBody;     // the failure came after the status line
    std::string text;  // part of the error's text
  };
  const std::string big(2048, 'x');
  const row rows[] = {
      {"body over the limit, announced", peertest::hubReply(200, big), true, ""},
      {"body over the limit, unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big,
       true, "response body larger than 1024 bytes"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true, ""},
      {"no HTTP at all", "hello\r\n\r\n", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peertest::fakeHub hub(
        [&](const peertest::hubRequest&) { return peertest::hubAnswer(r.reply); });
    httpClient c(std::chrono::milliseconds(0), 1024);
    const std::string url = hub.URL() + "/peer/fetch-state/";
    lib::Result<httpResponse> resp = c.Do("GET", url, {}, "key");
    ASSERT_THAT(resp, testing::Not(basetest::IsOk()));
    EXPECT_EQ(resp.error().Is(errReadBody), r.readBody) << resp.error().Text();
    EXPECT_NE(resp.error().Text().find("GET \"" + url + "\": "), std::string::npos)
        << resp.error().Text();
    EXPECT_NE(resp.error().Text().find(r.text), std::string::npos) << resp.error().Text();
  }
}

TEST(HTTPClient, RefusedConnectionIsNoReply) {
  std::string url;
  {
    peertest::fakeHub hub([](const peertest::hubRequest&) { return peertest::hubAnswer(""); });
    url = hub.URL() + "/";
  }  // nothing listens there any more
  httpClient c;
  lib::Result<httpResponse> resp = c.Do("GET", url, {}, "key");
  ASSERT_THAT(resp, testing::Not(basetest::IsOk()));
  EXPECT_THAT(resp, testing::Not(basetest::ErrorIs(errReadBody)));
}

TEST(HTTPClient, TimeLimitCoversTheWholeExchange) {
  struct row {
    std::string name;
    std::string reply;  // sent before the hub falls silent; empty: no answer at all
    bool readBody;
  };
  const row rows[] = {
      {"no reply", "", false},
      // The status line comes at once, the rest of the promised body never.
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peertest::fakeHub hub(
        [&](const peertest::hubRequest&) { return peertest::hubAnswer(r.reply, true); });
    httpClient c(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    lib::Result<httpResponse> resp = c.Do("GET", hub.URL() + "/", {}, "key");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(resp, testing::Not(basetest::IsOk()));
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_NE(resp.error().Text().find("timed out"), std::string::npos) << resp.error().Text();
    EXPECT_EQ(resp.error().Is(errReadBody), r.readBody);
  }
}

TEST(HTTPClient, NamesItsReleaseAndSendsTheExtraHeaders) {
  peertest::fakeHub hub([](const peertest::hubRequest&) {
    return peertest::hubAnswer(
        "HTTP/1.1 304 Not Modified\r\nETag: \"00ff\"\r\nX-Padded:   a b  \r\nConnection: "
        "close\r\n\r\n");
  });
  httpClient c;
  lib::Result<httpResponse> resp =
      c.Do("GET", hub.URL() + "/peer/fetch-state/", {}, "key",
           httpOptions{.Headers = {"If-None-Match: \"00fe\"", "Prefer: wait=55"}});
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 304);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(resp->header("etag"), "\"00ff\"");
  EXPECT_EQ(resp->header("X-Padded"), "a b");
  EXPECT_EQ(resp->header("Content-Type"), std::nullopt);

  const auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "zarn/" + std::string(lib::Version));
  EXPECT_THAT(*reqs[0].header("User-Agent"),
              testing::MatchesRegex("zarn/[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(reqs[0].header("If-None-Match"), "\"00fe\"");
  EXPECT_EQ(reqs[0].header("Prefer"), "wait=55");
}

// A held exchange may take longer than the client's limit, and a stop must cut it short at
// once, whichever limit applies.
TEST(HTTPClient, AnExchangeHasItsOwnLimitAndStopsAtOnce) {
  peertest::fakeHub silent(
      [](const peertest::hubRequest&) { return peertest::hubAnswer("", true); });
  const std::string url = silent.URL() + "/peer/fetch-state/";
  httpClient c(std::chrono::milliseconds(300));
  struct row {
    std::string name;
    std::chrono::milliseconds limit;      // the exchange's; zero: the client's 300 ms
    std::chrono::milliseconds stopAfter;  // zero: no stop
    std::chrono::milliseconds atLeast, below;
    const lib::Sentinel* want;  // nullptr: the time limit
  };
  using ms = std::chrono::milliseconds;
  const row rows[] = {
      {"the client's limit", ms(0), ms(0), ms(250), ms(2000), nullptr},
      {"a longer limit of its own", ms(1200), ms(0), ms(1150), ms(3000), nullptr},
      {"a stop during a long exchange", ms(60000), ms(200), ms(150), ms(400), &errExchangeStopped},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::stop_source stop;
    std::jthread stopper;
    if (r.stopAfter.count() > 0) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(r.stopAfter);
        stop.request_stop();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    lib::Result<httpResponse> resp =
        c.Do("GET", url, {}, "key", httpOptions{.Timeout = r.limit, .Stop = stop.get_token()});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(resp, testing::Not(basetest::IsOk()));
    EXPECT_GE(took, r.atLeast);
    EXPECT_LT(took, r.below);
    if (r.want != nullptr) {
      EXPECT_THAT(resp, basetest::ErrorIs(*r.want));
      EXPECT_EQ(resp.error().Text(), "GET \"" + url + "\": stopped");
    } else {
      EXPECT_NE(resp.error().Text().find("timed out"), std::string::npos) << resp.error().Text();
    }
  }
  // A stop asked before the exchange sends nothing.
  std::stop_source stopped;
  stopped.request_stop();
  const std::size_t before = silent.Requests().size();
  lib::Result<httpResponse> resp =
      c.Do("GET", url, {}, "key", httpOptions{.Stop = stopped.get_token()});
  EXPECT_THAT(resp, basetest::ErrorIs(errExchangeStopped));
  EXPECT_EQ(silent.Requests().size(), before);
}

}  // namespace
}  // namespace peer
