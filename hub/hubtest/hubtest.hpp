// Test helpers for the hub: a real App served over loopback HTTP from a fresh root directory,
// a browser that keeps its session cookie, and a node's basic authentication.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hub/app.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/log.hpp"
#include "lib/webutil/server.hpp"
#include "lib/webutil/webtest/client.hpp"

namespace hubtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Server is a hub App on 127.0.0.1 with a free port, in its own temporary root directory. Every
// line logged while it lives is captured. A failure to start ends the test program.
class Server {
 public:
  // clock is the App's (sessions, throttle, presence); it must outlive the server.
  explicit Server(bool insecure = false, const lib::Clock& clock = lib::SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port; }
  hub::App& App() { return *app; }
  api::API& API() { return *app->api; }
  const std::string& RootDir() const { return dir.Path(); }
  // Password is the administrator password that the first start wrote beside the database.
  std::string Password() const;
  // Connect opens a new connection, from the loopback address from when one is given; a
  // failure ends the test program.
  std::unique_ptr<webtest::Client> Connect(std::string_view from = {}) const;
  // Exec runs SQL on a connection of its own, as another program would; failure fails the test.
  void Exec(std::string_view sql) const;
  // Count returns "SELECT count(*)" of a table, read on a connection of its own; -1 on failure.
  std::int64_t Count(std::string_view table) const;
  // Stored returns every row of the settings, networks and peers tables as one text, read on a
  // connection of its own: equal texts mean nothing stored has changed. Sessions are left out.
  std::string Stored() const;

  lib::CapturedLog log;  // first, so that it sees the start-up lines

 private:
  basetest::TempDir dir;
  std::unique_ptr<hub::App> app;
  std::unique_ptr<webutil::HTTPServer> http;
  std::uint16_t port = 0;
  std::thread serving;
};

// Browser talks to a Server like a browser: it keeps the SessionID cookie that answers set and
// sends it back, and posts forms URL-encoded with the session's CSRF token.
class Browser {
 public:
  // from is the loopback address the browser connects from (empty: 127.0.0.1).
  explicit Browser(Server& s, std::string_view from = {});

  webtest::Response Get(std::string_view target);
  // Post sends fields URL-encoded; with csrf it adds the session's token as field "CSRF" (after
  // making a session with a GET of "/" if it has none yet).
  webtest::Response Post(std::string_view target, const Fields& fields, bool csrf = true);
  // SignIn signs in with the administrator password and checks that it worked.
  void SignIn();

  // Cookie is the session id the browser holds, or empty.
  const std::string& Cookie() const { return cookie; }
  // CSRF is its session's token, read from the database.
  std::string CSRF();
  // Do sends one request with the cookie and returns the response; the cookie follows
  // Set-Cookie answers. A transport failure fails the test and returns status 0.
  webtest::Response Do(std::string_view method, std::string_view target, Fields headers = {},
                       std::string_view body = {});

 private:
  Server& server;
  std::unique_ptr<webtest::Client> client;
  std::string cookie;
};

// Encode writes fields as an URL-encoded form body.
std::string Encode(const Fields& fields);
// BasicAuth is the Authorization header value for user and password.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace hubtest
