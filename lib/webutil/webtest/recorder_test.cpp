/*
 * Writes to the in-memory recorder directly, with no handler or server, and checks the response it
 * keeps: the sniffed type, the frozen header, and the statuses that carry no body.
 */
#include "lib/webutil/webtest/recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(Recorder, AnswersAsTheServerWould) {
  webtest::Recorder nothing;
  EXPECT_EQ(nothing.status, 200);
  EXPECT_FALSE(nothing.header.Has("Content-Type"));

  // The type is sniffed from the first 512 body bytes, however many writes bring them.
  webtest::Recorder pieces;
  EXPECT_EQ(pieces.Write("  <"), 3u);
  EXPECT_EQ(pieces.header.Get("Content-Type"), "text/plain; charset=utf-8");
  (void)pieces.Write("html>");
  // The two writes join to "  <html>", which counts as HTML despite the leading spaces, so the
  // second write changes the type that the first one gave.
  EXPECT_EQ(pieces.header.Get("Content-Type"), "text/html; charset=utf-8");
  (void)pieces.Write(std::string(600, '\x01'));
  // Eight bytes came before, so these 600 run past the 512-byte window, and the HTML type stays.
  EXPECT_EQ(pieces.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(pieces.status, 200);

  webtest::Recorder typed;
  typed.Headers().Set("Content-Type", "application/json");
  (void)typed.Write("<html>");
  EXPECT_EQ(typed.header.Get("Content-Type"), "application/json");
}

TEST(Recorder, HeadersStopChangingWhenTheStatusIsSent) {
  webtest::Recorder w;
  w.Headers().Set("Location", "/");
  w.WriteHeader(303);
  w.WriteHeader(500);  // ignored
  w.Headers().Set("X-Late", "1");
  (void)w.Write("body");
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(w.header.Get("Location"), "/");
  EXPECT_FALSE(w.header.Has("X-Late"));

  webtest::Response r = w.Result();
  EXPECT_EQ(r.status, 303);
  // The lower-case name finds the field set as "Location".
  EXPECT_EQ(r.Header("location"), "/");
  EXPECT_EQ(r.body, "body");
}

TEST(Recorder, StatusesWithoutBodyTakeNoBytes) {
  for (int status : {204, 304, 101}) {
    SCOPED_TRACE(status);
    webtest::Recorder w;
    w.WriteHeader(status);
    EXPECT_EQ(w.Write("x"), 0u);
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.header.Has("Content-Type"));
  }
}

}  // namespace
