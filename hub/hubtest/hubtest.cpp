// A hub on a loopback port for the hub's component tests, and a browser and node to talk to it.
#include "hub/hubtest/hubtest.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/encoding.hpp"
#include "lib/base/os.hpp"
#include "lib/sqliteutil/db.hpp"

namespace hubtest {
namespace {

// Serves helpers that return a value or construct an object, where gtest's ASSERT macros cannot be
// used. Because it never returns, callers may read their result right after the check.
[[noreturn]] void die(std::string_view what, const lib::Error& err) {
  ADD_FAILURE() << what << ": " << err.Text();
  std::abort();
}

// setCookieValue returns the value of a "SessionID=..." Set-Cookie field.
std::string setCookieValue(std::string_view field) {
  // "SessionID=abc; Path=/" gives "abc". Without a ';' the search returns npos and the rest of the
  // field is taken whole.
  std::string_view rest = field.substr(field.find('=') + 1);
  return std::string(rest.substr(0, rest.find(';')));
}

}  // namespace

// The order matters: the App comes first because its handler goes into the listener, and the port
// is read before the serving thread starts, so a finished constructor means that Port and Connect
// can be used.
Server::Server(bool insecure, const lib::Clock& clock) : dir("hub") {
  auto a = hub::NewApp(hub::Config{.RootDir = dir.Path(), .ListenAddr = "", .Insecure = insecure},
                       clock);
  if (!a.ok()) die("NewApp", a.error());
  app = std::move(*a);
  // Port 0 lets the system pick a free port, so that test programs running side by side do not
  // collide. Handler gets false because this server speaks plain HTTP.
  auto h = webutil::HTTPServer::Listen("127.0.0.1:0", app->Handler(false));
  if (!h.ok()) die("Listen", h.error());
  http = std::move(*h);
  port = http->Port();
  // Serve blocks until the shutdown, hence a thread of its own; an error it returns is recorded as
  // a test failure.
  serving = std::thread([this] {
    if (lib::Error err = http->Serve()) ADD_FAILURE() << "Serve: " << err.Text();
  });
}

Server::~Server() {
  // Shutdown has to come before join, which otherwise waits for a Serve that does not end. The
  // members then go in reverse order: the listener before the App it calls, and the App before its
  // directory.
  http->Shutdown();
  serving.join();
}

std::string Server::Password() const {
  auto text = lib::ReadFile(dir.File(std::string(api::initialPasswordFile)));
  if (!text.ok()) die("reading the initial password", text.error());
  // Line ends after the password are stripped, since the sign-in form must send the bare password.
  std::string p = *text;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

std::unique_ptr<webtest::Client> Server::Connect(std::string_view from) const {
  auto c = webtest::Client::Connect(port, from);
  if (!c.ok()) die("Connect", c.error());
  return std::move(*c);
}

// A failed ASSERT returns from this function alone; the calling test runs on, marked as failed.
void Server::Exec(std::string_view sql) const {
  auto db = sqliteutil::DB::Open(dir.File("db.sqlite3"));
  ASSERT_OK(db);
  lib::Error err = db->ExecScript(sql);
  ASSERT_OK(err) << sql << ": " << err.Text();
}

std::int64_t Server::Count(std::string_view table) const {
  auto db = sqliteutil::DB::Open(dir.File("db.sqlite3"));
  if (!db.ok()) return -1;
  // SQL cannot bind a table name as a parameter, so the name is joined into the statement.
  auto row = db->QueryRow("SELECT count(*) FROM " + std::string(table));
  std::int64_t n = -1;
  if (!row.ok() || row->Scan(n)) return -1;
  return n;
}

std::string Server::Stored() const {
  auto db = sqliteutil::DB::Open(dir.File("db.sqlite3"));
  if (!db.ok()) return "unreadable: " + db.error().Text();
  // Tables are separated by '#', rows by '|' and columns by ','; quote() keeps NULL, text and
  // blobs distinct. group_concat over an empty table is NULL, and joining NULL would turn the
  // whole text into NULL, hence the coalesce: three empty tables give "##".
  auto row = db->QueryRow(
      "SELECT coalesce((SELECT group_concat(quote(ConfigID)||','||quote(Password),'|') FROM "
      "config),'')||'#'||coalesce((SELECT group_concat(quote(NetworkID)||','||quote(Name)||','||"
      "quote(Network),'|') FROM networks),'')||'#'||coalesce((SELECT group_concat(quote("
      "NetworkID)||','||quote(PeerIP)||','||quote(Version)||','||quote(APIKey)||','||quote(Name)"
      "||','||quote(PublicIP)||','||quote(Port)||','||quote(Relay)||','||quote(PubKey)||','||"
      "quote(PubSignKey),'|') FROM peers),'')");
  std::string out;
  if (!row.ok()) return "unreadable: " + row.error().Text();
  if (lib::Error e = row->Scan(out)) return "unreadable: " + e.Text();
  return out;
}

Browser::Browser(Server& s, std::string_view from) : server(s), client(s.Connect(from)) {}

webtest::Response Browser::Do(std::string_view method, std::string_view target, Fields headers,
                              std::string_view body) {
  // The headers were taken by value, so adding the cookie does not touch the caller's list.
  if (!cookie.empty()) headers.emplace_back("Cookie", "SessionID=" + cookie);
  auto resp = client->Do(method, target, headers, body);
  if (!resp.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << resp.error().Text();
    return {};
  }
  for (const std::string& field : resp->Headers("Set-Cookie")) {
    // The newest session id replaces the old one. An answer that clears the cookie leaves it
    // empty, and the next request then goes out without one.
    if (field.starts_with("SessionID=")) cookie = setCookieValue(field);
  }
  return std::move(*resp);
}

webtest::Response Browser::Get(std::string_view target) { return Do("GET", target); }

webtest::Response Browser::Post(std::string_view target, const Fields& fields, bool csrf) {
  // The fields are copied because the token is appended. CSRF() may send a GET of its own first,
  // so a session exists before the form is posted.
  Fields all = fields;
  if (csrf) all.emplace_back("CSRF", CSRF());
  return Do("POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, Encode(all));
}

std::string Browser::CSRF() {
  if (cookie.empty()) Get("/");
  auto s = server.API().Session_Get(cookie);
  EXPECT_OK(s);
  return s.ok() ? s->CSRF : std::string();
}

void Browser::SignIn() {
  // The hub checks only as many passwords at once as it has CPUs and refuses the rest at once;
  // a user signing in beside others tries again, as this does (a second at the most).
  webtest::Response resp;
  for (int attempt = 0; attempt < 50; ++attempt) {
    resp = Post("/sign-in/", {{"Password", server.Password()}});
    // Status and body must both match: a 429 with another text ends the loop and fails the check
    // below instead of being retried. 50 waits of 20 ms make the second.
    if (resp.status != 429 || resp.body != "Too many sign-in attempts, try again later\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(resp.status, 303) << resp.body;
  ASSERT_EQ(resp.Header("Location"), "/");
}

std::string Encode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // After the first pair the text holds at least "=", so this test places '&' correctly even for
    // an empty name. Order and repeated names are kept: a=1 and b=2 give "a=1&b=2".
    if (!out.empty()) out += '&';
    out += webutil::QueryEscape(k) + "=" + webutil::QueryEscape(v);
  }
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  // User "a" and password "b" become "a:b" and then "Basic YTpi".
  std::string creds = std::string(user) + ":" + std::string(password);
  return "Basic " + lib::Base64Encode(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(creds.data()), creds.size()));
}

}  // namespace hubtest
