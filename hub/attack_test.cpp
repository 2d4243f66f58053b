// The hub under the attacks of an unauthenticated client that knows nothing but its URL: floods
// of sign-ins and of cookie-less requests, while the administrator and the nodes go on using it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub/app.hpp"
#include "hub/hubtest/hubtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace hub {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// loopbackAddr is the i-th client address of a flood, apart from 127.0.0.1 (the node's and the
// administrator's).
std::string loopbackAddr(int i) { return fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250); }

// A hub with a network and one peer whose node polls its state.
class Attack : public testing::Test {
 protected:
  Attack() {
    EXPECT_OK(hub.API().Network_Create(net));
    node.NetworkID = net.NetworkID;
    EXPECT_OK(hub.API().Peer_CreateNew(node));
  }

  // poll fetches the node's state on a new connection, as a node does after a failure, and
  // returns how long the answer took; a failed or refused poll counts as a minute.
  steady_clock::duration poll() {
    const auto start = steady_clock::now();
    auto c = hub.Connect();
    auto resp = c->Do("GET", "/peer/fetch-state/",
                      {{"Authorization", hubtest::BasicAuth("", node.APIKey)}});
    const auto took = steady_clock::now() - start;
    if (!resp.ok() || resp->status != 200) {
      ADD_FAILURE() << (resp.ok() ? resp->body : resp.error().Text());
      return std::chrono::minutes(1);
    }
    return took;
  }

  hubtest::Server hub;
  db::Network net{.Name = "lab", .Network = {10, 51, 50, 0}};
  db::Peer node{.PeerIP = 5, .Name = "gw"};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST_F(Attack, WrongPasswordsFromManyAddressesLeaveNodePollsFast) {
  // Each attacker has a session and its CSRF token, and posts wrong passwords as fast as it is
  // answered; one that is refused at once tries again 10 ms later.
  constexpr int attackers = 300;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0}, wrong{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < attackers; ++i) {
    threads.emplace_back([&, i] {
      hubtest::Browser b(hub, loopbackAddr(i));
      const std::string body = hubtest::Encode({{"Password", "guess"}, {"CSRF", b.CSRF()}});
      ++ready;
      while (!go) std::this_thread::sleep_for(milliseconds(1));
      while (!stop) {
        webtest::Response resp = b.Do(
            "POST", "/sign-in/", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
        if (resp.status == 500 && resp.body == "not authorized\n") {
          ++wrong;
        } else if (resp.status == 429) {
          // Refused by the full gate, or (on a machine fast enough to check five of one
          // attacker's guesses) by the throttle of its address.
          EXPECT_THAT(resp.body, testing::AnyOf("Too many sign-in attempts, try again later\n",
                                                "Too many wrong passwords, try again later\n"));
          ++busy;
          std::this_thread::sleep_for(milliseconds(10));
        } else {
          ADD_FAILURE() << resp.status << " " << resp.body;
          return;
        }
      }
    });
  }
  while (ready < attackers) std::this_thread::sleep_for(milliseconds(10));
  go = true;
  std::this_thread::sleep_for(milliseconds(500));

  std::vector<steady_clock::duration> took;
  for (int i = 0; i < 10; ++i) {
    took.push_back(poll());
    std::this_thread::sleep_for(milliseconds(100));
  }
  stop = true;
  for (std::thread& t : threads) t.join();

  const auto worst = *std::max_element(took.begin(), took.end());
  std::printf("fetch-state during the flood: worst %lld ms; %d wrong passwords, %d refused\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(worst).count()),
              wrong.load(), busy.load());
  // A node gives up after 8 s; before the gate, polls waited 4.9 s with 300 attackers on 15
  // CPUs. A sanitizer slows every request several times over (TSan's worst on two CPUs: 570 ms).
  EXPECT_LT(worst, milliseconds(sanitized ? 3000 : 1000));
  EXPECT_GT(wrong, 0);
}

TEST_F(Attack, WrongPasswordsBarTheirAddressAlone) {
  hubtest::Browser guesser(hub, "127.0.3.1");
  for (int i = 0; i < 5; ++i) {
    webtest::Response resp = guesser.Post("/sign-in/", {{"Password", "guess"}});
    ASSERT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, "not authorized\n");
  }
  // Barred now for a second: a further guess, even the right password, is not checked.
  for (const std::string& password : {std::string("guess"), hub.Password()}) {
    webtest::Response resp = guesser.Post("/sign-in/", {{"Password", password}});
    EXPECT_EQ(resp.status, 429);
    EXPECT_EQ(resp.body, "Too many wrong passwords, try again later\n");
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  int lines = 0;
  for (const std::string& line : hub.log.Lines()) {
    if (line.starts_with("Throttling sign-in attempts from ")) {
      EXPECT_EQ(line, "Throttling sign-in attempts from 127.0.3.1 after 5 wrong passwords");
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);

  // The administrator at another address signs in; after the bar the guesser's right password
  // gets through too, and it is a free address again.
  hubtest::Browser admin(hub);
  admin.SignIn();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  guesser.SignIn();
  EXPECT_EQ(hub.App().guesses.Size(), 0u);
}

TEST_F(Attack, CookielessFloodKeepsTheAdministratorsSignInForm) {
  hubtest::Browser admin(hub);
  ASSERT_EQ(admin.Get("/sign-in/").status, 200);
  const std::string form = hubtest::Encode({{"Password", hub.Password()}, {"CSRF", admin.CSRF()}});
  // A second later, so that every session of the flood is seen after the administrator's.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  auto flood = hub.Connect("127.0.4.1");
  for (int i = 0; i < 12000; ++i) {
    auto resp = flood->Do("GET", "/sign-in/");
    ASSERT_OK(resp);
    ASSERT_EQ(resp->status, 200);
  }
  // The flood holds its own share of the table, not more.
  EXPECT_LE(hub.Count("sessions"), static_cast<std::int64_t>(api::maxPubSessionsPerClient) + 1);

  webtest::Response resp =
      admin.Do("POST", "/sign-in/", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  EXPECT_EQ(resp.status, 303) << resp.body;
}

}  // namespace
}  // namespace hub
