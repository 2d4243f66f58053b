/*
 * Runs the HTTP helpers on literal inputs and compares their results exactly, without a server or
 * a socket. Functions that take a request get one built in memory by a small helper, and functions
 * that answer write into a recorder whose status, headers and body are then read back. Most tests
 * are tables of inputs and wanted outputs, with a trace naming the row that failed. Error texts
 * are compared word for word, so rewording a message in the library fails tests here. No state
 * passes from one test to another.
 */
#include "lib/webutil/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/encoding.hpp"
#include "lib/webutil/webtest/recorder.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Only method, path, query, headers and body are filled, so target stays empty and conn null. The
// path is "/", and a test that depends on another one must assign it afterwards.
webutil::Request request(std::string method, std::string rawQuery = {}, const Fields& header = {},
                         std::string body = {}) {
  webutil::Request r;
  r.method = std::move(method);
  r.path = "/";
  r.rawQuery = std::move(rawQuery);
  // Add instead of Set keeps repeated fields apart; the cookie test needs this for its row with
  // two Cookie headers.
  for (const auto& [k, v] : header) r.header.Add(k, v);
  r.body = std::move(body);
  return r;
}

TEST(Header, NamesCompareWithoutCaseAndSetReplacesAll) {
  webutil::Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "o");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_THAT(h.Values("Set-Cookie"), testing::ElementsAre("a=1", "b=2"));
  h.Set("SET-cookie", "c=3");
  // Set leaves its one field where the first match stood and takes the new spelling of the name:
  // the fields at positions 0 and 2 collapse into position 0, and X-Other stays behind it.
  // Comparing Fields checks both order and spelling, which Get would hide.
  EXPECT_EQ(h.Fields(), (Fields{{"SET-cookie", "c=3"}, {"X-Other", "o"}}));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("X-Other"), "");
}

// The rows fix the edge cases of each attribute. Expires 0 is a set value and prints the epoch,
// while maxAge 0 prints nothing and -1 becomes "Max-Age=0". A space or comma puts the value in
// quotes; quotes, semicolons, backslashes, control and non-ASCII bytes vanish from it. A path
// loses its semicolon and line breaks, an unknown SameSite is left out, and a bad or empty name
// suppresses the whole field.
TEST(SetCookie, WritesTheAttributesInOrder) {
  struct row {
    webutil::Cookie c;
    std::string want;  // empty: no field at all
  };
  // name, value, path, maxAge, expires, httpOnly, secure, sameSite
  const std::optional<std::int64_t> none;
  // The cookies are initialized by position, so a change to the order of Cookie's fields must be
  // carried into every row.
  const row rows[] = {
      {{"SessionID", "abc", "/", 315360000, none, true, true, "Strict"},
       "SessionID=abc; Path=/; Max-Age=315360000; HttpOnly; Secure; SameSite=Strict"},
      {{"SessionID", "abc", "/", 315360000, none, true, false, "Strict"},
       "SessionID=abc; Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict"},
      {{"SessionID", "", "/", 0, 0, false, false, ""},
       "SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {{"a", "1", "", -1, 1700000000, false, false, ""},
       "a=1; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=0"},
      {{"a", "x\"y;z\\\x01\x7f\xc3\xa9", "", 0, none, false, false, ""}, "a=xyz"},
      {{"a", "two words", "", 0, none, false, false, ""}, "a=\"two words\""},
      {{"a", "x,y", "", 0, none, false, false, ""}, "a=\"x,y\""},
      {{"a", "v", "/p;q\r\n", 0, none, false, false, ""}, "a=v; Path=/pq"},
      {{"a", "v", "", 0, none, false, false, "Bogus"}, "a=v"},
      {{"bad name", "v", "", 0, none, false, false, ""}, ""},
      {{"", "v", "", 0, none, false, false, ""}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    webtest::Recorder w;
    webutil::SetCookie(w, r.c);
    if (r.want.empty()) {
      EXPECT_FALSE(w.header.Has("Set-Cookie"));
    } else {
      // ElementsAre also demands that there is exactly one Set-Cookie field.
      EXPECT_THAT(w.header.Values("Set-Cookie"), testing::ElementsAre(r.want));
    }
  }
}

// Cookie names match with case, unlike header names: "sessionid" does not answer for "SessionID".
// A pair whose value holds a forbidden byte is passed over and the search goes on, so "bad\value"
// yields to the later "good". Surrounding quotes and spaces are not part of the value.
TEST(CookieValue, FindsTheFirstCookieOfTheName) {
  struct row {
    Fields header;
    std::string name;
    std::string want;
  };
  const row rows[] = {
      {{{"Cookie", "a=1; SessionID=xyz"}}, "SessionID", "xyz"},
      {{{"Cookie", "SessionID=first"}, {"Cookie", "SessionID=second"}}, "SessionID", "first"},
      {{{"Cookie", "SessionID=one;SessionID=two"}}, "SessionID", "one"},
      {{{"Cookie", "SessionID=\"quoted\""}}, "SessionID", "quoted"},
      {{{"Cookie", "sessionid=lower"}}, "SessionID", ""},
      {{{"Cookie", "Session=x; ID=y"}}, "SessionID", ""},
      {{{"Cookie", "SessionID="}}, "SessionID", ""},
      {{{"Cookie", "SessionID=bad\\value; SessionID=good"}}, "SessionID", "good"},
      {{{"cookie", "  SessionID=spaced  ; x=1"}}, "SessionID", "spaced"},
      {{}, "SessionID", ""},
  };
  for (const row& r : rows) {
    // The row without headers has no element 0 to print, hence the test for empty first.
    SCOPED_TRACE(r.header.empty() ? "none" : r.header[0].second);
    EXPECT_EQ(webutil::CookieValue(request("GET", "", r.header), r.name), r.want);
  }
}

// The scheme compares without case, and the decoded text is split at its first colon:
// "u:p:with:colons" gives user "u" and password "p:with:colons". Either side may be empty, but the
// colon must be there, and Base64 without its padding is refused.
TEST(BasicAuth, ReadsUserAndPassword) {
  auto b64 = [](std::string_view s) {
    return lib::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  using creds = std::optional<std::pair<std::string, std::string>>;
  struct row {
    std::string header;  // empty: no Authorization field
    creds want;
  };
  const row rows[] = {
      {"Basic " + b64("user:key"), creds{{"user", "key"}}},
      {"Basic " + b64(":api-key"), creds{{"", "api-key"}}},
      {"basic " + b64("u:p:with:colons"), creds{{"u", "p:with:colons"}}},
      {"BASIC " + b64("u:"), creds{{"u", ""}}},
      {"Basic " + b64("no colon"), std::nullopt},
      {"Basic not*base64", std::nullopt},
      {"Basic dXNlcjprZXk", std::nullopt},  // unpadded
      {"Bearer " + b64("u:p"), std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.header);
    Fields h;
    if (!r.header.empty()) h.emplace_back("Authorization", r.header);
    EXPECT_EQ(webutil::BasicAuth(request("GET", "", h)), r.want);
  }
}

// Each input goes through both decoders, which differ only in '+'. The error quotes at most the
// three bytes of the broken escape, so "%zz!" reports "%zz". Decoded bytes need not be UTF-8 or
// free of NUL, which is why that row gives its length: a plain literal would end at the NUL.
TEST(QueryUnescape, DecodesEscapesAndRefusesBrokenOnes) {
  struct row {
    std::string in;
    std::string wantQuery;  // "!" + error text on failure
    std::string wantPath;
  };
  const row rows[] = {
      {"a+b%20c", "a b c", "a+b c"},
      {"%41%6a%C3%A9", "Aj\xc3\xa9", "Aj\xc3\xa9"},
      {"%ff%00", std::string("\xff\0", 2), std::string("\xff\0", 2)},
      {"", "", ""},
      {"100%", "!invalid URL escape \"%\"", "!invalid URL escape \"%\""},
      {"%4", "!invalid URL escape \"%4\"", "!invalid URL escape \"%4\""},
      {"%zz!", "!invalid URL escape \"%zz\"", "!invalid URL escape \"%zz\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    auto q = webutil::QueryUnescape(r.in);
    // Value and error are folded into one string so that a single column can hold either; no
    // wanted value starts with "!", so the two cannot be confused.
    EXPECT_EQ(q.ok() ? *q : "!" + q.error().Text(), r.wantQuery);
    auto p = webutil::PathUnescape(r.in);
    EXPECT_EQ(p.ok() ? *p : "!" + p.error().Text(), r.wantPath);
  }
}

// The same characters fare differently by place: a space is '+' in a query but "%20" in a path,
// and '/', ';', '=' and '@' stay bare only in a path. The loop covers all 256 byte values,
// including NUL and those that are negative as a signed char.
TEST(QueryEscape, RoundTripsAnyBytes) {
  EXPECT_EQ(webutil::QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  auto back = webutil::QueryUnescape(webutil::QueryEscape(all));
  ASSERT_OK(back);
  EXPECT_EQ(*back, all);
  EXPECT_EQ(webutil::EscapePath("/a b/\"<x>\"?#%/é;=@"), "/a%20b/%22%3Cx%3E%22%3F%23%25/%C3%A9;=@");
}

// A name without '=' counts as present with an empty value, and the empty pair between "&&" adds
// nothing.
TEST(ParseQuery, AddsPairsInOrderAndStopsAtABadOne) {
  webutil::Form f;
  EXPECT_OK(webutil::ParseQuery("a=1&b=&c&a=2&&d=x%20y", f));
  EXPECT_EQ(f, (webutil::Form{{"a", {"1", "2"}}, {"b", {""}}, {"c", {""}}, {"d", {"x y"}}}));

  webutil::Form g;
  lib::Error err = webutil::ParseQuery("a=1&b=%zz&c=3", g);
  EXPECT_EQ(err.Text(), "invalid URL escape \"%zz\"");
  // Parsing stops at b, so c=3 is not added although it is well formed.
  EXPECT_EQ(g, (webutil::Form{{"a", {"1"}}}));

  webutil::Form h;
  EXPECT_EQ(webutil::ParseQuery("a=1;b=2", h).Text(), "invalid semicolon separator in query");
}

// A handler that takes the first CSRF value gets the one from the body, even when the query
// carries the same name. The charset parameter does not keep the body from being recognized, and
// %FF arrives as a raw byte.
TEST(ParseForm, BodyValuesComeBeforeQueryValues) {
  auto r = request("POST", "CSRF=fromquery&q=1",
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
                   "CSRF=frombody&Name=a+b&bytes=%FF");
  ASSERT_OK(webutil::ParseForm(r, webutil::FormBodies::urlEncoded));
  EXPECT_EQ(r.form, (webutil::Form{{"CSRF", {"frombody", "fromquery"}},
                                   {"Name", {"a b"}},
                                   {"bytes", {"\xff"}},
                                   {"q", {"1"}}}));
}

// The body "b=2" would parse as a valid pair, so the absence of b from the form shows that it was
// not read. The last row has a multipart body under a selection that excludes multipart; it is
// skipped without an error.
TEST(ParseForm, ReadsOnlyTheQueryOfOtherMethodsAndOtherBodies) {
  struct row {
    std::string method;
    std::string contentType;
    webutil::FormBodies bodies;
  };
  const row rows[] = {
      {"GET", "application/x-www-form-urlencoded", webutil::FormBodies::urlEncoded},
      {"PUT", "application/x-www-form-urlencoded", webutil::FormBodies::urlEncoded},
      {"POST", "application/json", webutil::FormBodies::urlEncoded},
      {"POST", "", webutil::FormBodies::urlEncodedOrMultipart},
      {"POST", "multipart/form-data; boundary=xyz", webutil::FormBodies::urlEncoded},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.method + " " + w.contentType);
    Fields h;
    if (!w.contentType.empty()) h.emplace_back("Content-Type", w.contentType);
    auto r = request(w.method, "q=1", h, "b=2");
    ASSERT_OK(webutil::ParseForm(r, w.bodies));
    EXPECT_EQ(r.form, (webutil::Form{{"q", {"1"}}}));
    EXPECT_EQ(r.body, "b=2");  // left for the handler
  }
}

// The prefix tells whether body or query was broken, since the escape error alone would read the
// same for both.
TEST(ParseForm, NamesTheFailure) {
  auto body =
      request("POST", "", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=%x");
  EXPECT_EQ(webutil::ParseForm(body, webutil::FormBodies::urlEncoded).Text(),
            "malformed form body: invalid URL escape \"%x\"");
  EXPECT_EQ(body.form, (webutil::Form{{"a", {"1"}}}));

  auto query = request("GET", "a=%");
  EXPECT_EQ(webutil::ParseForm(query, webutil::FormBodies::urlEncoded).Text(),
            "malformed query: invalid URL escape \"%\"");
}

// Frames the parts with the fixed boundary XyZ, so the request's Content-Type must name that one,
// in this case. The text before the first boundary and after the closing one must be ignored by
// the parser. Dispositions go in verbatim, which lets a test choose its own quoting.
std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string b = "preamble to skip\r\n";
  for (const auto& [disposition, content] : parts) {
    b += "--XyZ\r\nContent-Disposition: " + disposition + "\r\n";
    // The line break after the content belongs to the next boundary, not to the value; otherwise
    // every expected value would end in "\r\n".
    b += "Content-Type: text/plain\r\n\r\n" + content + "\r\n";
  }
  return b + "--XyZ--\r\nepilogue";
}

// The order is the reverse of URL-encoded bodies: the query's CSRF value comes first here. A part
// with a filename leaves no entry, and "--XyZ" in the middle of a line does not end a part.
TEST(ParseForm, MultipartValuesComeAfterQueryValues) {
  std::string body = multipartBody({
      {"form-data; name=\"CSRF\"", "frombody"},
      {"form-data; name=\"file\"; filename=\"a.txt\"", "file bytes are no form value"},
      {"form-data; name=\"Notes\"", "line 1\r\nline 2 --XyZ not a boundary"},
      {"form-data; name=\"empty\"", ""},
      {"form-data; name=\"raw\"", "\xff\xfe"},
      {"form-data; name=\"q\\\"uote\"", "x"},
  });
  // The media type matches without case and the boundary may be quoted, but the boundary's own
  // case must be kept to match the body.
  auto r = request("POST", "CSRF=fromquery",
                   {{"Content-Type", "Multipart/Form-Data; boundary=\"XyZ\""}}, body);
  ASSERT_OK(webutil::ParseForm(r, webutil::FormBodies::urlEncodedOrMultipart));
  EXPECT_EQ(r.form, (webutil::Form{{"CSRF", {"fromquery", "frombody"}},
                                   {"Notes", {"line 1\r\nline 2 --XyZ not a boundary"}},
                                   {"empty", {""}},
                                   {"q\"uote", {"x"}},
                                   {"raw", {"\xff\xfe"}}}));
}

TEST(ParseForm, MultipartValuesHaveAMemoryLimit) {
  auto parse = [](std::size_t valueBytes) {
    // "v" is the name: one byte of the limit
    auto r = request(
        "POST", "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
        multipartBody({{"form-data; name=\"v\"", std::string(valueBytes, 'a')},
                       {"form-data; name=\"big\"; filename=\"f\"", std::string(200000, 'f')}}));
    return webutil::ParseForm(r, webutil::FormBodies::urlEncodedOrMultipart);
  };
  // 65535 value bytes and the one-byte name make exactly 65536, which still passes; one more value
  // byte makes 65537 and fails. The 200000-byte file would exceed the limit by itself if it
  // counted.
  EXPECT_OK(parse(webutil::multipartMemoryLimit - 1));  // file parts do not count
  EXPECT_EQ(parse(webutil::multipartMemoryLimit).Text(), "multipart: message too large");
}

// Each body breaks at a different stage: finding the boundary, its line, the part header, the
// content. The first row's body is framed correctly, so only the missing parameter can fail it. An
// empty body is an error as well, not an empty form.
TEST(ParseForm, BrokenMultipartBodiesFail) {
  struct row {
    std::string name;
    std::string contentType;
    std::string body;
    std::string want;
  };
  const std::string ct = "multipart/form-data; boundary=XyZ";
  const row rows[] = {
      {"no boundary parameter", "multipart/form-data", "--XyZ--\r\n",
       "multipart: no valid boundary in Content-Type"},
      {"boundary never appears", ct, "just text", "multipart: no boundary in body"},
      {"body ends inside a part", ct, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc",
       "multipart: unexpected end of body"},
      {"body ends inside a header", ct, "--XyZ\r\nContent-Disposition: form-data",
       "multipart: unexpected end of part header"},
      {"header without colon", ct, "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed part header"},
      {"junk after boundary", ct, "--XyZjunk\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed boundary line"},
      {"empty body", ct, "", "multipart: no boundary in body"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto r = request("POST", "", {{"Content-Type", w.contentType}}, w.body);
    EXPECT_EQ(webutil::ParseForm(r, webutil::FormBodies::urlEncodedOrMultipart).Text(), w.want);
  }
}

// The headers set beforehand imitate a handler that fails after preparing another answer. A
// leftover length of 99 would contradict the 14 bytes sent here, so it must go, and the old type
// must be replaced.
TEST(PlainError, AnswersTheMessageAsText) {
  webtest::Recorder w;
  w.Headers().Set("Content-Length", "99");
  w.Headers().Set("Content-Type", "text/html");
  webutil::PlainError(w, "CSRF mismatch", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header.Fields(), (Fields{{"Content-Type", "text/plain; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(w.body, "CSRF mismatch\n");
}

// A relative url is resolved against the request's path: "../list/" from "/admin/peer/view/" gives
// "/admin/peer/list/", and "c?q=1" from "/a/b" replaces the last segment. A url with a scheme
// passes unchanged, even its "..". Location percent-encodes non-ASCII bytes but keeps quotes and
// angle brackets, which are escaped only in the HTML body.
TEST(Redirect, SendsLocationAndAShortPageForGet) {
  struct row {
    std::string method;
    std::string requestPath;
    std::string url;
    int status;
    std::string wantLocation;
    std::string wantType;
    std::string wantBody;
  };
  const row rows[] = {
      {"GET", "/", "/sign-in/", 301, "/sign-in/", "text/html; charset=utf-8",
       "<a href=\"/sign-in/\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "/a?x=1&y=\"<'>\"", 303, "/a?x=1&y=\"<'>\"", "text/html; charset=utf-8",
       "<a href=\"/a?x=1&amp;y=&#34;&lt;&#39;&gt;&#34;\">See Other</a>.\n\n"},
      {"HEAD", "/", "/x", 303, "/x", "text/html; charset=utf-8", ""},
      {"POST", "/sign-in/", "/", 303, "/", "", ""},
      {"GET", "/admin/peer/view/", "../list/", 303, "/admin/peer/list/", "text/html; charset=utf-8",
       "<a href=\"/admin/peer/list/\">See Other</a>.\n\n"},
      {"GET", "/a/b", "c?q=1", 302, "/a/c?q=1", "text/html; charset=utf-8",
       "<a href=\"/a/c?q=1\">Found</a>.\n\n"},
      {"POST", "/", "https://hub.example.com/x/../y", 303, "https://hub.example.com/x/../y", "",
       ""},
      {"POST", "/", "/é", 303, "/%C3%A9", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.url);
    webtest::Recorder w;
    webutil::Request req = request(r.method);
    req.path = r.requestPath;
    webutil::Redirect(w, req, r.url, r.status);
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(w.header.Get("Location"), r.wantLocation);
    EXPECT_EQ(w.header.Get("Content-Type"), r.wantType);
    EXPECT_EQ(w.body, r.wantBody);
  }
}

// A type already set suppresses the link page too, since HTML under "application/json" would be
// mislabelled.
TEST(Redirect, KeepsAContentTypeTheHandlerSet) {
  webtest::Recorder w;
  w.Headers().Set("Content-Type", "application/json");
  webutil::Redirect(w, request("GET"), "/x", 303);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "");
}

// The final slash follows the input's last character, not the removed segment: "/a/b/.." gives
// "/a" but "/a/b/../" gives "/a/". Escapes are not decoded, so "..%2f" is an ordinary segment.
TEST(CleanPath, RemovesDotsAndDoubleSlashesAndKeepsTheFinalSlash) {
  struct row {
    std::string in, want;
  };
  const row rows[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/static/..%2f", "/static/..%2f"},
      {"/./", "/"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(webutil::CleanPath(r.in), r.want);
  }
}

// Leading white space is skipped and tags match without case. Bytes above 0x7f and tab, CR, form
// feed and escape pass as text, while NUL or 0x01 makes the data binary. The PNG signature gets no
// image type of its own. In the last row the 0x01 is byte 513, one past what is examined.
TEST(DetectContentType, LooksAtTheFirstBytes) {
  struct row {
    std::string data, want;
  };
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8",
                    binary = "application/octet-stream";
  const row rows[] = {
      {"<!DOCTYPE html>\n<html>", html},
      {"\n\t <!doctype HTML><p>", html},
      {"<html>", html},
      {"<HEAD>", html},
      {"<body class=x>", html},
      {"<script>", html},
      {"<title>", html},
      {"<p>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<div>", html},
      {"<br>", html},
      {"<h1>", html},
      {"<!-- comment -->", html},
      {"<pre>", text},  // not a sniffed tag
      {"<html", text},  // the tag must end
      {"<htmlx>", text},
      {"{\"json\": 1}", text},
      {"tab\tcr\rff\fesc\x1b", text},
      {"\xc3\xa9t\xc3\xa9", text},
      {"", text},
      {std::string("a\0b", 3), binary},
      {"a\x01", binary},
      {"\x89PNG\r\n\x1a\n", binary},
      {std::string(512, 'a') + '\x01', text},  // past the sniffed prefix
  };
  for (const row& r : rows) {
    // The trace is cut short because one row is over 500 bytes long.
    SCOPED_TRACE(r.data.substr(0, 20));
    EXPECT_EQ(webutil::DetectContentType(r.data), r.want);
  }
}

// The second value falls on the leap day of 2000, a century year that has one because it divides
// by 400.
TEST(HTTPDate, PrintsIMFFixdate) {
  EXPECT_EQ(webutil::HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(webutil::HTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(webutil::HTTPDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// An unknown code gives an empty text, not a placeholder, so a caller can test for it.
TEST(StatusText, NamesKnownCodesOnly) {
  EXPECT_EQ(webutil::StatusText(303), "See Other");
  EXPECT_EQ(webutil::StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(webutil::StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(webutil::StatusText(599), "");
}

}  // namespace
