/*
 * Checks the duration text against a table, and the request log line by running small handlers
 * behind WithLogging. The logging tests fill a Request by hand and pass it with a recorder through
 * the wrapped handler, so they can compare the client's answer with the captured line. The capture
 * is set up first, because the line is written before the wrapped handler returns.
 */
#include "lib/webutil/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/base/log.hpp"
#include "lib/webutil/webtest/recorder.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, PrintsLikeADurationLiteral) {
  struct row {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Many rows sit where the unit changes, such as 999ns and 1000ns. 1000001ns guards the zero
  // padding: the remainder 1 must print as 000001, or the text would be 1.1ms. The minimum's
  // magnitude is one more than a signed 64-bit count can hold, so it has to be negated as
  // unsigned.
  const row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {830200ns, "830.2µs"},
      {1500000ns, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2250ms, "2.25s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {90s, "1m30s"},
      {1min, "1m0s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(webutil::FormatDuration(r.d), r.want);
  }
}

TEST(WithLogging, LogsWhatTheHandlerAnswered) {
  struct row {
    std::string name;
    webutil::Handler h;
    std::string wantPrefix;  // the line before the duration
    // The recorder's status can differ from the logged one: when nothing is written the log has 0
    // and the recorder 200.
    int wantClientStatus;
  };
  const row rows[] = {
      {"writes nothing", [](webutil::ResponseWriter&, webutil::Request&) {},
       "127.0.0.1:41234 \"GET /admin/network/list/ HTTP/1.1\" 0 0 ", 200},
      {"writes without status",
       [](webutil::ResponseWriter& w, webutil::Request&) {
         (void)w.Write("hello");
         (void)w.Write(" world");
       },
       "127.0.0.1:41234 \"GET /admin/network/list/ HTTP/1.1\" 200 11 ", 200},
      {"sets 303 and a body",
       [](webutil::ResponseWriter& w, webutil::Request&) {
         w.WriteHeader(303);
         (void)w.Write("<a href=\"/\">See Other</a>.\n\n");
       },
       "127.0.0.1:41234 \"GET /admin/network/list/ HTTP/1.1\" 303 28 ", 303},
      {"body not allowed",
       [](webutil::ResponseWriter& w, webutil::Request&) {
         w.WriteHeader(204);
         (void)w.Write("dropped by the writer, counted by the log");
       },
       "127.0.0.1:41234 \"GET /admin/network/list/ HTTP/1.1\" 204 41 ", 204},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::CapturedLog log;
    webutil::Request req;
    req.method = "GET";
    // The query is set here but absent from wantPrefix, so a line that included it would fail.
    req.target = "/admin/network/list/?x=1";
    req.path = "/admin/network/list/";
    req.rawQuery = "x=1";
    req.proto = "HTTP/1.1";
    req.remoteAddr = "127.0.0.1:41234";
    webtest::Recorder w;
    webutil::WithLogging(r.h)(w, req);
    EXPECT_EQ(w.status, r.wantClientStatus);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith(r.wantPrefix));
    std::string duration = lines[0].substr(r.wantPrefix.size());
    // The elapsed time varies from run to run, so only its form is matched; a time of a minute or
    // more would not fit.
    EXPECT_TRUE(std::regex_match(duration, std::regex(R"(^[0-9.]+(ns|µs|ms|s)$)"))) << duration;
  }
}

TEST(WithLogging, ControlBytesOfThePathCannotStartALineOfTheirOwn) {
  lib::CapturedLog log;
  webutil::Request req;
  req.method = "GET";
  // The control bytes must come out as %0A, %0D, %7F and %01. The last two bytes stay as they are:
  // both are above 0x7f, and comparing them as unsigned keeps them from counting as below 0x20.
  req.path = "/a\n127.0.0.1:1 \"GET /b\r\x7f\x01/\xc3\xa9";  // decoded from %0A, %0D, ...
  req.proto = "HTTP/1.1";
  req.remoteAddr = "127.0.0.1:41234";
  webtest::Recorder w;
  webutil::WithLogging([](webutil::ResponseWriter&, webutil::Request&) {})(w, req);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("127.0.0.1:41234 \"GET /a%0A127.0.0.1:1 \"GET "
                                            "/b%0D%7F%01/\xc3\xa9 HTTP/1.1\" 0 0 "));
}

TEST(WithLogging, PassesHeadersThrough) {
  lib::CapturedLog log;
  webutil::Request req;
  webtest::Recorder w;
  webutil::WithLogging([](webutil::ResponseWriter& ww, webutil::Request&) {
    // The wrapper keeps no headers of its own but hands out those of the writer it wraps, so this
    // lands in w.header.
    ww.Headers().Set("Content-Type", "application/json");
    (void)ww.Write("{}");
  })(w, req);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{}");
}

}  // namespace
