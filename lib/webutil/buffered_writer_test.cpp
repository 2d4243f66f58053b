#include "lib/webutil/buffered_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The response a handler builds, as the HTTP/1.1 server will send it.
namespace {

using webutil::bufferedWriter;

TEST(bufferedWriter, SniffsTheTypeFromTheFirst512BodyBytesUnlessSet) {
  bufferedWriter nothing;
  EXPECT_EQ(nothing.status, 200);
  EXPECT_FALSE(nothing.header.Has("Content-Type"));

  // The type is sniffed from the first 512 body bytes, however many writes bring them.
  bufferedWriter pieces;
  EXPECT_EQ(pieces.Write("  <"), 3u);
  EXPECT_EQ(pieces.header.Get("Content-Type"), "text/plain; charset=utf-8");
  (void)pieces.Write("html>");
  EXPECT_EQ(pieces.header.Get("Content-Type"), "text/html; charset=utf-8");
  (void)pieces.Write(std::string(600, '\x01'));
  EXPECT_EQ(pieces.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(pieces.status, 200);

  bufferedWriter typed;
  typed.Headers().Set("Content-Type", "application/json");
  (void)typed.Write("<html>");
  EXPECT_EQ(typed.header.Get("Content-Type"), "application/json");
}

TEST(bufferedWriter, HeaderStopsChangingAtTheFirstWriteHeaderOrWrite) {
  bufferedWriter w;
  w.Headers().Set("Location", "/");
  w.WriteHeader(303);
  w.WriteHeader(500);  // ignored
  w.Headers().Set("X-Late", "1");
  (void)w.Write("body");
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(w.header.Get("Location"), "/");
  EXPECT_FALSE(w.header.Has("X-Late"));
  EXPECT_EQ(w.body, "body");

  bufferedWriter written;
  (void)written.Write("a");
  written.Headers().Set("X-Late", "1");
  written.WriteHeader(500);  // ignored: the status went out with the first write
  EXPECT_EQ(written.status, 200);
  EXPECT_FALSE(written.header.Has("X-Late"));
}

TEST(bufferedWriter, StatusesWithoutBodyTakeNoBytes) {
  for (int status : {204, 304, 101}) {
    SCOPED_TRACE(status);
    bufferedWriter w;
    w.WriteHeader(status);
    EXPECT_EQ(w.Write("x"), 0u);
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.header.Has("Content-Type"));
  }
}

// A shared body is kept as it is while it is the whole body; any other write makes the body the
// writer's own, in order.
TEST(bufferedWriter, KeepsASharedBodyOnlyWhileItIsTheWholeBody) {
  auto doc = std::make_shared<const std::string>("{\"a\":1}");
  struct row {
    std::string name;
    std::vector<std::string> writes;  // "*" is the shared document
    int status;
    bool shared;
    std::string body;
  };
  const row rows[] = {
      {"alone", {"*"}, 200, true, "{\"a\":1}"},
      {"then a write", {"*", "x"}, 200, false, "{\"a\":1}x"},
      {"after a write", {"x", "*"}, 200, false, "x{\"a\":1}"},
      {"twice", {"*", "*"}, 200, false, "{\"a\":1}{\"a\":1}"},
      {"no body allowed", {"*"}, 304, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bufferedWriter w;
    if (r.status != 200) w.WriteHeader(r.status);
    std::size_t took = 0;
    for (const std::string& piece : r.writes)
      took += piece == "*" ? w.WriteShared(doc) : w.Write(piece);
    EXPECT_EQ(took, r.body.size());
    EXPECT_EQ(w.Body(), r.body);
    EXPECT_EQ(w.shared == doc, r.shared);
    EXPECT_EQ(w.body.empty(), r.shared || r.body.empty());
    if (!r.body.empty()) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
