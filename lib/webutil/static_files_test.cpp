/*
 * Checks the static file handler and the extension lookup in-process, with no listener or socket.
 * The FileServer tests each build a handler over the same constant tree, push requests through
 * get, and compare the status, headers and body left in the recorder. Table rows are traced by
 * path or name, so a failing row identifies itself.
 */
#include "lib/webutil/static_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/webutil/webtest/recorder.hpp"

namespace {

// The handler keeps only a reference to the tree, so the tree lives at namespace scope and
// outlasts each handler. img is declared before c:d, yet the listing test expects c:d first: the
// expected order is by name.
const embed::FS staticFS{
    {"static", embed::Kind::Dir},
    {"static/custom.css", embed::Kind::File, "body{}"},
    {"static/new.min.css", embed::Kind::File, "html{}"},
    {"static/img", embed::Kind::Dir},
    {"static/img/a&b <x>.png", embed::Kind::File, "\x89PNG"},
    {"static/c:d", embed::Kind::File, "colon"},
    {"static/notes", embed::Kind::File, "plain words"},
    {"secret.txt", embed::Kind::File, "outside the static tree"},
};

// rawQuery stays unset, so the redirects seen through this helper carry no query.
webtest::Recorder get(const webutil::Handler& h, const std::string& path,
                      const std::string& method = "GET") {
  webutil::Request r;
  r.method = method;
  r.path = path;
  webtest::Recorder w;
  h(w, r);
  return w;
}

TEST(FileServer, ServesFilesWithTheirType) {
  auto h = webutil::FileServer(staticFS);
  struct row {
    std::string path;
    int wantStatus;
    std::string wantType, wantBody;
  };
  // /static/custom.css/x names a child of a file, so neither ReadFile nor ReadDir finds it.
  // /static/../../secret.txt cleans to /secret.txt, an entry at the tree's root, hence 200 and not
  // 404.
  const row rows[] = {
      {"/static/custom.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/static/img/a&b <x>.png", 200, "image/png", "\x89PNG"},
      {"/static/notes", 200, "text/plain; charset=utf-8", "plain words"},  // sniffed
      {"/static/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/custom.css/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      // ".." never climbs out of the tree, even when no router cleaned the path first
      {"/static/../../secret.txt", 200, "text/plain; charset=utf-8", "outside the static tree"},
      {"/../static/custom.css", 200, "text/css; charset=utf-8", "body{}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    webtest::Recorder w = get(h, r.path);
    EXPECT_EQ(w.status, r.wantStatus);
    EXPECT_EQ(w.header.Get("Content-Type"), r.wantType);
    EXPECT_EQ(w.body, r.wantBody);
  }
}

TEST(FileServer, ListsDirectories) {
  auto h = webutil::FileServer(staticFS);
  webtest::Recorder w = get(h, "/static/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"custom.css\">custom.css</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"new.min.css\">new.min.css</a>\n"
            "<a href=\"notes\">notes</a>\n"
            "</pre>\n");
  webtest::Recorder img = get(h, "/static/img/");
  // The link is path-escaped, then HTML-escaped: the space becomes %20 and < becomes %3C, while &
  // passes the first step and turns into &amp; in the second. The visible text gets only the HTML
  // step.
  EXPECT_THAT(img.body,
              testing::HasSubstr("<a href=\"a&amp;b%20%3Cx%3E.png\">a&amp;b &lt;x&gt;.png</a>\n"));
}

TEST(FileServer, RedirectsBetweenFileAndDirectoryForms) {
  auto h = webutil::FileServer(staticFS);
  struct row {
    std::string path, wantLocation;
  };
  const row rows[] = {
      {"/static/img", "/static/img/"},
      {"/static", "/static/"},
      {"/static/custom.css/", "/static/custom.css"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    webtest::Recorder w = get(h, r.path);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header.Get("Location"), r.wantLocation);
  }
}

TEST(FileServer, AnswersOnlyGetAndHead) {
  auto h = webutil::FileServer(staticFS);
  webtest::Recorder head = get(h, "/static/custom.css", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "body{}");  // the server drops a HEAD answer's body, not the handler
  // The method is checked before the path is looked up, so even an existing file answers 405.
  webtest::Recorder post = get(h, "/static/custom.css", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
}

TEST(ContentTypeByExtension, KnowsTheTypesOfTheStaticTree) {
  struct row {
    std::string name, want;
  };
  // The directory part is cut off before the last dot is sought, so dir.css/noext has no
  // extension, while new.min.css counts as .css.
  const row rows[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"dir.d/A.CSS", "text/css; charset=utf-8"},
      {"new.min.css", "text/css; charset=utf-8"},
      {"a.unknown", ""},
      {"noext", ""},
      {"dir.css/noext", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(webutil::ContentTypeByExtension(r.name), r.want);
  }
}

}  // namespace
