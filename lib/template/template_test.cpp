/*
 * Tests the template engine from parsing to output: what each action prints, how a value is
 * escaped for its place, which texts are refused and with what message, and how copies, errors and
 * threads behave. Many of the tests are tables whose rows each get a fresh group, so that one row
 * cannot affect the next. A helper parses and executes a text and returns either the output or a
 * marked error string. Tests of refusals call Parse themselves, because there the error text is
 * the result.
 */
#include "lib/template/template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

using tmpl::Template;
using tmpl::Value;

// Returned by the fail function, so a test can check that the original error is still reachable
// beneath the engine's own message.
constexpr lib::Sentinel errBoom{"boom"};

// The functions that the templates under test may call. upper and join read their arguments as
// strings, and the JSON library throws on any other type, so rows must give them strings only.
// upper also needs at least one argument, since it takes the last one; count accepts none.
tmpl::FuncMap testFuncs() {
  return {
      {"upper",
       [](std::span<const Value> args) -> lib::Result<Value> {
         std::string s = args.back().get<std::string>();
         // The cast matters because std::toupper is undefined for negative values, which a plain
         // char may hold.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value(s);
       }},
      {"join",  // join a b c: "a-b-c", so argument order shows
       [](std::span<const Value> args) -> lib::Result<Value> {
         std::string s;
         for (const Value& a : args) s += (s.empty() ? "" : "-") + a.get<std::string>();
         return Value(s);
       }},
      {"count",
       [](std::span<const Value> args) -> lib::Result<Value> { return Value(args.size()); }},
      {"fail", [](std::span<const Value>) -> lib::Result<Value> { return lib::Error(errBoom); }},
  };
}

// render parses text as the template "t" and executes it with data.
std::string render(std::string_view text, const Value& data, lib::Error* execErr = nullptr) {
  Template t(testFuncs());
  // Comes back as text with a prefix, so a row that expects output fails visibly and shows the
  // reason. execErr is not written in this case.
  if (lib::Error err = t.Parse("t", text)) return "PARSE ERROR: " + err.Text();
  std::string out;
  lib::Error err = t.Execute(out, data);
  if (execErr != nullptr) *execErr = err;
  // A caller that passes execErr gets the partial output and looks at the error itself; for the
  // others the error takes the place of the output, so that it cannot go unnoticed.
  if (err && execErr == nullptr) return "EXEC ERROR: " + err.Text();
  return out;
}

TEST(Template, RendersEachActionOfTheLanguage) {
  // Name occurs at the top and inside Peer with different values, which tells dot from $: {{with
  // .Peer}}{{.Name}}/{{$.Name}}{{end}} gives "gw/Ann". Map lists y before x, yet ranging over it
  // prints "12", because the values come in key order.
  const Value data = {
      {"Name", "Ann"},
      {"Peer", {{"Name", "gw"}, {"Relay", true}}},
      {"List", {"a", "b"}},
      {"Empty", Value::array()},
      {"Map", {{"y", 2}, {"x", 1}}},
      {"Top", "T"},
  };
  struct row {
    std::string text, want;
  };
  // Some rows turn on small details. In {{-3}} the minus belongs to the number, while in {{- 3}}
  // the space after it makes it a trim marker that removes the blank before the action, hence
  // "-33". A quoted string decodes its escapes, so \x41 and \101 both give A, but a string in
  // backquotes keeps its backslash. {{template "t1"}} without an argument passes null, which
  // prints as nothing. Of two definitions named "x" in one text, the later one is called.
  const row rows[] = {
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"Hi {{.Name}}!", "Hi Ann!"},
      {"{{.Peer.Name}} {{$.Peer.Name}}", "gw gw"},
      {"[{{.Missing}}][{{.Missing.Deeper}}]", "[][]"},
      {"{{if .Peer.Relay}}relay{{else}}direct{{end}}", "relay"},
      {"{{if .Missing}}a{{else if .Empty}}b{{else if .Name}}c{{else}}d{{end}}", "c"},
      {"{{if .Missing}}a{{end}}", ""},
      {"{{range .List}}({{.}}{{$.Top}}){{end}}", "(aT)(bT)"},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"{{range .Map}}{{.}}{{end}}", "12"},
      {"{{with .Peer}}{{.Name}}/{{$.Name}}{{end}}", "gw/Ann"},
      {"{{with .Missing}}x{{else}}no{{end}}", "no"},
      {"a  {{- .Name -}}  \n b", "aAnnb"},
      {"{{-3}} {{- 3}}", "-33"},
      {"a{{/* a comment\n over lines */}}b", "ab"},
      {"a \n{{- /* trimmed */ -}}\n b", "ab"},
      {"{{.Name | upper}}", "ANN"},
      {"{{join \"x\" .Name | upper}}", "X-ANN"},
      {"{{\"z\" | join \"x\" \"y\"}}", "x-y-z"},
      {"{{count}} {{count . 1 true}}", "0 3"},
      {"{{\"tab\\there\\x41\\u00e9\\101\"}} {{`raw\\n`}}", "tab\there\x41\xc3\xa9\x41 raw\\n"},
      {"{{42}} {{-7}} {{true}} {{false}}", "42 -7 true false"},
      {"{{define \"t1\"}}[{{.}}]{{end}}{{template \"t1\" .Name}}{{template \"t1\"}}", "[Ann][]"},
      {"{{define \"d\"}}{{$.Name}}{{end}}{{template \"d\" .Peer}}", "gw"},
      {"<main>{{block \"body\" .}}default {{.Name}}{{end}}</main>", "<main>default Ann</main>"},
      {"{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}{{template \"x\"}}", "b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.text, data), r.want);
  }
}

// Each value is used twice, printed and as a condition, because the two do not follow from each
// other: an empty list prints "[]" and yet counts as false.
TEST(Template, PrintsAndTestsEachKindOfValue) {
  struct row {
    Value v;
    std::string printed;
    bool truth;
  };
  // The large integer is the greatest 64-bit unsigned value, which a signed conversion would
  // spoil. 0.0 prints as "0", without a fraction. The expected texts are those after escaping for
  // element text, so the quotes in the printed list appear as &#34;.
  const row rows[] = {
      {Value(), "", false},
      {false, "false", false},
      {true, "true", true},
      {0, "0", false},
      {-12, "-12", true},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615", true},
      {0.0, "0", false},
      {1.5, "1.5", true},
      {0.1, "0.1", true},
      {1e21, "1e&#43;21", true},  // printed 1e+21, and + is escaped,
      {"", "", false},
      {"x", "x", true},
      {Value::binary({}), "[]", false},
      {Value::binary({1, 2, 255}), "[1 2 255]", true},
      {Value::array(), "[]", false},
      {Value::array({1, "a"}), "[1,&#34;a&#34;]", true},
      {Value::object(), "{}", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.v.dump());
    // Wrapped in a record, so that even null and the empty record are reached through a field, as
    // in a page.
    Value data = {{"V", r.v}};
    EXPECT_EQ(render("{{.V}}", data), r.printed);
    EXPECT_EQ(render("{{if .V}}T{{else}}F{{end}}", data), r.truth ? "T" : "F");
  }
}

// Values that try to break out of the place where they are inserted.
TEST(Template, EscapesEachValueForItsPlace) {
  // Closes a double-quoted attribute and its tag, then opens a script element. The rows put it in
  // element text, in a quoted attribute and in URLs, where different characters have to be
  // neutralised.
  const std::string breakout = R"("><script>alert(1)</script>)";
  // v is the whole data of the template, so {{.}} inserts it directly.
  struct row {
    std::string text;
    Value v;
    std::string want;
  };
  // How a URL value is treated depends on the literal text before it. After "java" the value
  // "script:alert(1)" would complete a scheme, so it is replaced. After "/x/" no scheme can begin
  // any more, so the colon stays and only disallowed characters are encoded; "%41" is kept as an
  // escape already made, while the lone "%" in "%zz" becomes "%25". After '?' or '#' even '/' and
  // '&' are encoded. The string with a zero byte is given its length, 8, because it would
  // otherwise end at that byte.
  const row rows[] = {
      // Element text.
      {"<p>{{.}}</p>", breakout, "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"{{.}}", std::string("&<>\"'+\0.", 8), "&amp;&lt;&gt;&#34;&#39;&#43;\xEF\xBF\xBD."},
      {"{{.}}", "caf\xc3\xa9 \xff \xc3 \xed\xa0\x80",
       "caf\xc3\xa9 \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>", "<textarea>&lt;/textarea&gt;</textarea>"},
      {"<details><summary>API Key</summary>{{.}}</details>", "<b>",
       "<details><summary>API Key</summary>&lt;b&gt;</details>"},
      {"<script>if (a < b) {}</script>{{.}}", "<", "<script>if (a < b) {}</script>&lt;"},
      {"<style>p{}</STYLE >{{.}}", "<", "<style>p{}</STYLE >&lt;"},
      {"<!-- <p> -- --!>{{.}}", "<", "<!-- <p> -- --!>&lt;"},
      {"<!--><!--->{{.}}", "<", "<!--><!--->&lt;"},
      {"<svg/><svg><path d=\"M0\"/><text>{{.}}</text></svg><select>{{.}}<script></script>"
       "<textarea>{{.}}</textarea></select><style></style>{{.}}",
       "<",
       "<svg/><svg><path d=\"M0\"/><text>&lt;</text></svg><select>&lt;<script></script>"
       "<textarea>&lt;</textarea></select><style></style>&lt;"},
      // Quoted attribute values.
      {"<input value=\"{{.}}\">", breakout,
       "<input value=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<a title='{{.}}'>", "' onmouseover='x", "<a title='&#39; onmouseover=&#39;x'>"},
      {"<a title=\"a {{.}} b\">", "x\"y", "<a title=\"a x&#34;y b\">"},
      // The start of a URL: only http, https and mailto schemes get through.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<img src='{{.}}'>", "vbscript:x", "<img src='#ZgotmplZ'>"},
      {"<form action=\"{{.}}\">", "JAVASCRIPT:x", "<form action=\"#ZgotmplZ\">"},
      {"<svg><a xlink:href=\"{{.}}\"></a></svg>", "javascript:x",
       "<svg><a xlink:href=\"#ZgotmplZ\"></a></svg>"},
      {"<div data-url=\"{{.}}\">", "javascript:x", "<div data-url=\"#ZgotmplZ\">"},
      {"<a href=\" {{.}}\">", "javascript:x", "<a href=\" #ZgotmplZ\">"},
      {"<a href=\"java{{.}}\">", "script:alert(1)", "<a href=\"java#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "https://ex.org/a b?q=1&r=2#f",
       "<a href=\"https://ex.org/a%20b?q=1&amp;r=2#f\">"},
      {"<a href=\"{{.}}\">", "HTTP://ex.org/", "<a href=\"HTTP://ex.org/\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b.org", "<a href=\"mailto:a@b.org\">"},
      {"<a href=\"{{.}}\">", "/admin/x:y", "<a href=\"/admin/x:y\">"},
      {"<a href=\"{{.}}\">", "?a:b", "<a href=\"?a:b\">"},
      {"<a href=\"{{.}}\">", breakout, "<a href=\"%22%3E%3Cscript%3Ealert%281%29%3C/script%3E\">"},
      {"<a href='{{.}}'>", "x' onclick='y", "<a href='x%27%20onclick=%27y'>"},
      // The path after a literal prefix.
      {"<a href=\"/x/{{.}}\">", "javascript:alert(1)", "<a href=\"/x/javascript:alert%281%29\">"},
      {"<a href=\"/x/{{.}}\">", "a b\"'<>%41%zz\xff",
       "<a href=\"/x/a%20b%22%27%3C%3E%41%25zz%FF\">"},
      // After '?' or '#': the whole value is query-escaped.
      {"<a href=\"/admin/network/view/?NetworkID={{.}}\">", "a&b=c d",
       "<a href=\"/admin/network/view/?NetworkID=a%26b%3Dc%20d\">"},
      {"<a href=\"/p#{{.}}\">", "x/y?z", "<a href=\"/p#x%2Fy%3Fz\">"},
      {"<a href=\"/p?q={{.}}\">", breakout,
       "<a href=\"/p?q=%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E\">"},
  };
  for (const row& r : rows) {
    // Some values are not valid UTF-8, and dump throws on those unless told to replace the bad
    // bytes.
    SCOPED_TRACE(r.text + " with " + r.v.dump(-1, ' ', false, Value::error_handler_t::replace));
    EXPECT_EQ(render(r.text, r.v), r.want);
  }
}

// Renders the combinations that pages use together: links with ids in the query, a list of links,
// form fields, and a checkbox whose attribute depends on a condition.
TEST(Template, HubPagesPutValuesInTheseShapes) {
  const Value data = {
      {"Network", {{"NetworkID", 12}, {"Name", "lab"}}},
      {"Peers", {{{"PeerIP", 1}, {"Name", "a<b"}}, {{"PeerIP", 7}, {"Name", "db"}}}},
      {"Peer", {{"Name", "gw\"x"}, {"Relay", true}}},
  };
  // Inside the range dot is one peer, so the network's id has to be reached through $. The
  // conditions stand within a tag and add a complete attribute or nothing.
  const std::string text =
      "<a href=\"/admin/network/view/?NetworkID={{.Network.NetworkID}}\">{{.Network.Name}}</a>\n"
      "{{range .Peers}}<a href=\"/admin/peer/view/?NetworkID={{$.Network.NetworkID}}&PeerIP="
      "{{.PeerIP}}\">{{.Name}}</a>\n{{end}}"
      "<input type=\"text\" name=\"Name\" value=\"{{.Peer.Name}}\">\n"
      "<input type=\"checkbox\" name=\"Relay\"{{if .Peer.Relay}} checked{{end}}>\n"
      "<input type=\"checkbox\" name=\"Other\"{{if .Peer.Other}} checked{{end}}>";
  // The '&' between the query parameters is literal template text and stays as written; only
  // inserted values are escaped, such as the quote in gw"x. Peer has no field Other, which reads
  // as null and leaves the last checkbox unchecked.
  EXPECT_EQ(render(text, data),
            "<a href=\"/admin/network/view/?NetworkID=12\">lab</a>\n"
            "<a href=\"/admin/peer/view/?NetworkID=12&PeerIP=1\">a&lt;b</a>\n"
            "<a href=\"/admin/peer/view/?NetworkID=12&PeerIP=7\">db</a>\n"
            "<input type=\"text\" name=\"Name\" value=\"gw&#34;x\">\n"
            "<input type=\"checkbox\" name=\"Relay\" checked>\n"
            "<input type=\"checkbox\" name=\"Other\">");
}

// Control actions insert no value of their own, so they are allowed where {{.}} is refused,
// provided that their branches end in the same context.
TEST(Template, ControlActionsMayStandInsideTags) {
  struct row {
    std::string text, want;
  };
  // In "</tit{{if .}}{{end}}le>" the end tag is recognised across the action, so the value after
  // it stands in element text. In the last row both the taken and the empty branch leave the URL
  // in a state that "/x" may follow.
  const row rows[] = {
      {"<a x=\"1\"{{if .}} class=\"y\"{{end}}>{{.}}</a>", "<a x=\"1\" class=\"y\">true</a>"},
      {"<a{{if .}} a{{else}} b{{end}} c>", "<a a c>"},
      {"<a {{with .}}{{end}}x>", "<a x>"},
      {"<a class=\"{{if .}}on{{else}}off{{end}}\">", "<a class=\"on\">"},
      {"<a href=\"/x?{{if .}}a=1{{end}}&b={{.}}\">", "<a href=\"/x?a=1&b=true\">"},
      {"{{/* a comment in a tag */}}<a {{/* here */}}b>", "<a b>"},
      {"<title></tit{{if .}}{{end}}le>{{.}}", "<title></title>true"},
      {"<a href=\"{{if .}}{{.}}{{end}}/x\">", "<a href=\"true/x\">"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // The data is true in each row, so the first branch is taken and {{.}} prints "true".
    EXPECT_EQ(render(r.text, true), r.want);
  }
}

// The refusals come from Parse, before there is any data, so a template of this kind is found when
// it is loaded and not when a certain value turns up.
TEST(Template, RejectsValuesWhereNoEscapingIsSafe) {
  struct row {
    std::string text, err;  // err: the start of the error text
  };
  const row rows[] = {
      {"<a {{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<{{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<a{{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"</a {{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<a x=\"1\"{{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<a x{{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<a x={{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<a x=y{{.}}>", "template: t:1: {{.}} stands in an unquoted attribute value"},
      {"<a href={{.}}>", "template: t:1: {{.}} stands in a tag"},
      {"<a onclick=\"{{.}}\">", "template: t:1: {{.}} stands in an attribute that holds script"},
      {"<a ONMouseOver='x {{.}}'>",
       "template: t:1: {{.}} stands in an attribute that holds script"},
      {"<p style=\"{{.}}\">", "template: t:1: {{.}} stands in an attribute that holds script"},
      {"<img srcset=\"{{.}}\">", "template: t:1: {{.}} stands in an attribute that holds script"},
      {"<iframe srcdoc=\"{{.}}\">", "template: t:1: {{.}} stands in an attribute that holds"},
      {"<script>{{.}}</script>", "template: t:1: {{.}} stands in a <script> element"},
      {"<SCRIPT type=x>var a = \"{{.}}\";</script>", "template: t:1: {{.}} stands in a <script>"},
      {"<style>p { color: {{.}} }</style>", "template: t:1: {{.}} stands in a <style> element"},
      // Browsers read the text of these elements raw too, so markup in it is no markup.
      {"<xmp>{{.}}</xmp>", "template: t:1: {{.}} stands in a <xmp> element"},
      {"<xmp><b title=\"</xmp><img src=x title={{.}}>\">", "template: t:1: {{.}} stands in a tag"},
      {"<iframe><b title=\"</iframe><img src=x title={{.}}>\">",
       "template: t:1: {{.}} stands in a tag"},
      {"<noembed><b title=\"</noembed><i {{.}}>\">", "template: t:1: {{.}} stands in a tag"},
      {"<noframes><b title=\"</noframes><i {{.}}>\">", "template: t:1: {{.}} stands in a tag"},
      {"<plaintext></plaintext>{{.}}", "template: t:1: {{.}} stands in a <plaintext> element"},
      // Inside <svg> and <math> the text of <style> and the like is markup, and inside
      // <select> browsers have ignored them: the tokenizer cannot follow it there.
      {"<svg><style><b title=\"</style>\" {{.}}>", "template: t:1: <style> inside <svg> is not"},
      {"<svg><title>x</title></svg>{{.}}", "template: t:1: <title> inside <svg> is not supported"},
      {"<math><mi><xmp>", "template: t:1: <xmp> inside <math> is not supported"},
      {"<select><style><input title=\"</style>\" {{.}}>",
       "template: t:1: <style> inside <select> is not supported"},
      {"<svg><![CDATA[><b title=\"]]><i {{.}}\">",
       "template: t:1: \"<![\" inside <svg> is not supported"},
      // Inside <svg> an animation sets other attributes, a link's href among them, from these.
      {"<svg><a><animate attributeName=\"href\" values=\"{{.}}\"/></a></svg>",
       "template: t:1: {{.}} stands in an attribute that holds script"},
      {"<svg><set attributeName=\"href\" to=\"{{.}}\"/></svg>",
       "template: t:1: {{.}} stands in an attribute that holds script"},
      {"<frameset><style>", "template: t:1: <frameset> is not supported"},
      // The text of <noscript> is markup while scripting is off and raw text while it is on.
      {"<NOSCRIPT><style></noscript>{{.}}", "template: t:1: <noscript> is not supported"},
      {"<svg>", "template: t:1: \"t\" ends inside <svg>, which it must close"},
      {"<select><option>{{template \"x\"}}</select>",
       "template: t:1: {{template \"x\"}} stands inside <select>; templates may only be called"},
      {"{{if .}}<svg>{{end}}</svg>", "template: t:1: {{if}} branches end in different contexts"},
      {"<!-- {{.}} -->", "template: t:1: {{.}} stands in an HTML comment"},
      {"<!DOCTYPE {{.}}>", "template: t:1: {{.}} stands in a <! or <? declaration"},
      {"<?x {{.}}?>", "template: t:1: {{.}} stands in a <! or <? declaration"},
      {"<title></tit{{.}}le>", "template: t:1: {{.}} stands in the text of <title>"},
      {"a\nb\n<script>\n{{.X | upper}}</script>",
       "template: t:4: {{.X | upper}} stands in a <script>"},
      {"<a href=\"{{.}}:x\">", "template: t:1: a ':' after a value at the start of a URL"},
      {"<a href=\"{{.}}&colon;x\">",
       "template: t:1: a character reference after a value at the start of a URL"},
      {"<a href=\"{{.}}&#58;x\">",
       "template: t:1: a character reference after a value at the start of a URL"},
      {"<a href=\"&co{{.}}\">",
       "template: t:1: {{.}} follows a character reference at the start of a URL"},
      {"<a {{template \"x\"}}>", "template: t:1: {{template \"x\"}} stands in a tag"},
      {"<p title=\"{{block \"x\" .}}{{end}}\">",
       "template: t:1: {{template \"x\"}} stands in an attribute value"},
      // Every definition must end where it started, in element text.
      {"<a href=\"", "template: t:1: \"t\" ends in a URL attribute value, not in element text"},
      {"x\n<script>", "template: t:2: \"t\" ends in a <script> element"},
      {"<!--", "template: t:1: \"t\" ends in an HTML comment"},
      {"{{define \"d\"}}<a{{end}}", "template: t:1: \"d\" ends in a tag"},
      {"<script><!--</script>", "template: t:1: \"<!--\" inside <script> is not supported"},
      // Branches must end alike.
      {"{{if .}}<a{{end}}>",
       "template: t:1: {{if}} branches end in different contexts: a tag and element text"},
      {"{{with .}}<script>{{else}}<style>{{end}}",
       "template: t:1: {{with}} branches end in different"},
      {"<a href=\"{{if .}}?{{end}}\">", "template: t:1: {{if}} branches end in different contexts"},
      {"{{range .}}<a {{end}}>", "template: t:1: {{range}} branches end in different contexts"},
      {"<a {{if .}}title{{end}}=\"{{.}}\">",
       "template: t:1: the text after {{end}} reads differently"},
      {"<a {{if .}}on{{end}}click=x>", "template: t:1: the text after {{end}} reads differently"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    Template t(testFuncs());
    lib::Error err = t.Parse("t", r.text);
    // Only the start is compared, so rows can stop where the message has identified its case.
    EXPECT_THAT(err.Text(), testing::StartsWith(r.err));
  }
}

// These texts fail for their syntax alone, without regard to where in the HTML they stand.
TEST(Template, RejectsBadSyntax) {
  struct row {
    std::string text, err;
  };
  // An unknown function is refused here and not at execution, which is why a group needs its
  // functions before it parses. {{.A | .B}} fails because a later stage has to be a function that
  // can take the piped value, and {{.A .B}} because a field takes no arguments. Numbers are
  // decimal integers only: "1.5" is refused after its 1, and "0x10" as a whole.
  const row rows[] = {
      {"{{nope .}}", "template: t:1: function \"nope\" not defined"},
      {"a\n{{.X | nope}}", "template: t:2: function \"nope\" not defined"},
      {"{{if .}}", "template: t:1: unexpected EOF in {{if .}}"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{range .}}{{else if .}}{{end}}", "template: t:1: unexpected {{else if .}} in {{range .}}"},
      {"{{if .}}{{define \"a\"}}{{end}}{{end}}",
       "template: t:1: {{define}} must stand at the top level"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "template: t:1: {{define}} must stand"},
      {"{{define a}}{{end}}", "template: t:1: {{define a}} needs a template name in quotes"},
      {"{{template}}", "template: t:1: {{template}} needs a template name"},
      {"{{.A | .B}}", "template: t:1: non executable command in pipeline stage"},
      {"{{.A .B}}", "template: t:1: can't give argument to non-function .A"},
      {"{{.A |}}", "template: t:1: missing command"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{\"x}}", "template: t:1: unterminated quoted string"},
      {"{{\"\\q\"}}", "template: t:1: bad escape in quoted string"},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"{{/* x */ .}}", "template: t:1: comment ends before closing delimiter"},
      {"{{.X", "template: t:1: unclosed action"},
      {"{{$x}}", "template: t:1: variables other than $ are not supported"},
      {"{{1.5}}", "template: t:1: bad number syntax: 1"},
      {"{{0x10}}", "template: t:1: bad number syntax: 0x10"},
      {"{{.A.}}", "template: t:1: bad field name in .A."},
      {"{{(.A)}}", "template: t:1: unexpected \"(\" in action"},
      {"{{x := 1}}", "template: t:1: unexpected \":\" in action"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    Template t(testFuncs());
    lib::Error err = t.Parse("t", r.text);
    EXPECT_THAT(err.Text(), testing::StartsWith(r.err));
  }
}

TEST(Template, DeepNestingIsAParseErrorNotACrash) {
  std::string text;
  // None of the blocks is closed, so the text is wrong in two ways; the expected message shows
  // that the limit on nesting is met before the missing {{end}} is noticed.
  for (int i = 0; i < 5000; ++i) text += "{{if .}}";
  Template t;
  EXPECT_THAT(t.Parse("t", text).Text(), testing::HasSubstr("too deeply nested"));
}

// Follows the use of a layout by its pages: one group is parsed once, then copied for each page,
// and the copy redefines a block.
TEST(Template, CopiesRedefineBlocksWithoutTouchingTheOriginal) {
  Template base;
  ASSERT_OK(base.Parse("base.html", "<main>{{block \"body\" .}}nothing{{end}}</main>\n"));
  // Taken after base was parsed, so both begin with its main template and its "body".
  Template a = base, b = base;
  ASSERT_OK(a.Parse("a.html", "{{define \"body\"}}A {{.}}{{end}}\n"));
  // A comment and white space at the top level do not count as text, so b keeps the main template
  // it took from base.
  ASSERT_OK(b.Parse("b.html", "\n{{/* only a definition */}}\n{{define \"body\"}}B{{end}}"));
  struct row {
    const Template* t;
    std::string want;
  };
  // base is rendered after both copies were changed and must still show its default block.
  const row rows[] = {
      {&base, "<main>nothing</main>\n"}, {&a, "<main>A x</main>\n"}, {&b, "<main>B</main>\n"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    std::string out;
    EXPECT_OK(r.t->Execute(out, "x"));
    EXPECT_EQ(out, r.want);
  }
  EXPECT_TRUE(a.Has("body"));
  // The empty name stands for the main template, which a inherited from base, as its own text only
  // has a definition.
  EXPECT_TRUE(a.Has(""));
  EXPECT_FALSE(a.Has("nope"));

  // Top-level text replaces the main template of the copy only.
  Template c = base;
  ASSERT_OK(c.Parse("c.html", "own page"));
  std::string out;
  // The null pointer becomes a JSON null; the page reads no data.
  EXPECT_OK(c.Execute(out, nullptr));
  EXPECT_EQ(out, "own page");
}

TEST(Template, FailedParseLeavesTheGroupAsItWas) {
  Template t;
  ASSERT_OK(t.Parse("base", "{{block \"body\" .}}old{{end}}"));
  // The text first redefines "body" correctly and then fails in "x". Were definitions stored one
  // by one, the group would be left with the new "body"; the output "old" below shows that nothing
  // was taken over.
  EXPECT_THAT(t.Parse("page", "{{define \"body\"}}new{{end}}{{define \"x\"}}<a {{.}}>{{end}}"),
              testing::Not(basetest::IsOk()));
  EXPECT_FALSE(t.Has("x"));
  std::string out;
  EXPECT_OK(t.Execute(out, nullptr));
  EXPECT_EQ(out, "old");
}

TEST(Template, ExecutionErrors) {
  struct row {
    std::string text;
    Value data;
    std::string partial, err;  // the output written before the error, the error's start
  };
  // The missing template is an error only at execution, because a later Parse could still have
  // defined it. In the recursive row the main list uses one of the 1000 levels and "r" the other
  // 999, writing one dot on each before the next call is refused. The last row has definitions but
  // no top-level text, so there is nothing to start from.
  const row rows[] = {
      {"a{{.A.B}}",
       {{"A", "x"}},
       "a",
       "template: t:1: executing \"t\" at <{{.A.B}}>: can't evaluate field B in type string"},
      {"{{.N.X}}",
       {{"N", 3}},
       "",
       "template: t:1: executing \"t\" at <{{.N.X}}>: can't evaluate field X in type int"},
      {"{{.L.X}}",
       {{"L", {1}}},
       "",
       "template: t:1: executing \"t\" at <{{.L.X}}>: can't evaluate field X in type list"},
      {"x\n{{range .}}y{{end}}", 5, "x\n",
       "template: t:2: executing \"t\" at <{{range .}}>: range can't iterate over 5"},
      {"b{{template \"missing\" .}}", nullptr, "b",
       "template: t:1: executing \"t\" at <{{template \"missing\"}}>: no such template "
       "\"missing\""},
      {"{{define \"r\"}}.{{template \"r\" .}}{{end}}{{template \"r\"}}", nullptr,
       std::string(999, '.'), "template: t: exceeded maximum template depth (1000)"},
      {"{{define \"only\"}}x{{end}}", nullptr, "", "template: no main template is defined"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    lib::Error err;
    // Passing err makes the helper return the output written so far instead of an error string.
    EXPECT_EQ(render(r.text, r.data, &err), r.partial);
    EXPECT_THAT(err.Text(), testing::StartsWith(r.err));
  }
}

// An error from a function has to stop the template, name the function and the action, and keep
// the original error as its cause.
TEST(Template, FunctionErrorsPropagateWithTheirCause) {
  lib::Error err;
  // The function fails inside the condition, so neither branch runs and only the text before the
  // action is written.
  EXPECT_EQ(render("ok {{if .}}{{fail .}}{{end}}", true, &err), "ok ");
  EXPECT_EQ(err.Text(), "template: t:1: executing \"t\" at <{{fail .}}>: error calling fail: boom");
  EXPECT_THAT(err, basetest::ErrorIs(errBoom));
  // The error ends the pipe at fail; upper is not called, and no output appears.
  EXPECT_EQ(render("{{. | fail | upper}}", 1, &err), "");
  EXPECT_THAT(err, basetest::ErrorIs(errBoom));
}

// All threads share one Template and one data value without a lock. Execute is const and keeps the
// state of a run to itself, and each round writes to its own string.
TEST(Template, ExecutesFromManyThreadsConcurrently) {
  Template t(testFuncs());
  // Uses a loop, a function call and two kinds of escaping in each run: "c&d" becomes "c%26d" in
  // the query and "C&amp;D" in the element text.
  ASSERT_OK(t.Parse("t", "{{range .}}<a href=\"/p?x={{.}}\">{{. | upper}}</a>{{end}}"));
  const Value data = {"a b", "c&d"};
  const std::string want = "<a href=\"/p?x=a%20b\">A B</a><a href=\"/p?x=c%26d\">C&amp;D</a>";
  // Declared after t, data and want, so it is destroyed first; each jthread joins in its
  // destructor, and the references the threads hold stay valid until they are done.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        std::string out;
        EXPECT_OK(t.Execute(out, data));
        EXPECT_EQ(out, want);
      }
    });
  }
}

}  // namespace
