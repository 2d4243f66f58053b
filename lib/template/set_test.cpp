/*
 * Tests the loading of template trees held in memory. One site tree serves the success cases and
 * shows the order of the walk, the keys of the set and the output of each page; small broken trees
 * show which error each kind of failure gives. The start-up variant is tested for its exit status
 * and for the set it returns. Loads that run inside the test process and log their progress do so
 * under a captured log.
 */
#include "lib/template/set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"

namespace {

using embed::Kind;
using tmpl::Value;

// The tree of a small site: a top layout with a shared template, and a network directory with
// its own layout and no shared templates.
const embed::FS siteFS{
    {"templates", Kind::Dir},
    {"templates/base.html", Kind::File,
     "<h1>Top</h1>{{template \"nav\" .}}{{block \"body\" .}}There's nothing here.{{end}}"},
    {"templates/share", Kind::Dir},
    {"templates/share/nav.html", Kind::File,
     "{{define \"nav\"}}<nav>{{template \"sig.html\" .}}</nav>{{end}}"},
    {"templates/share/sig.html", Kind::File, "[{{.User}}]"},
    {"templates/sign-in.html", Kind::File, "{{define \"body\"}}<p>Sign in {{.User}}</p>{{end}}\n"},
    {"templates/empty.html", Kind::File, "\n"},
    {"templates/network", Kind::Dir},
    {"templates/network/base.html", Kind::File,
     "<h2>Network: {{.Net | upper}}</h2>{{block \"body\" .}}{{end}}"},
    {"templates/network/peer-view.html", Kind::File, "{{define \"body\"}}<p>peer</p>{{end}}"},
    {"templates/network/uses-nav.html", Kind::File,
     "{{define \"body\"}}{{template \"nav\" .}}{{end}}"},
    {"templates/network/deeper", Kind::Dir},
    {"templates/network/deeper/page.html", Kind::File, "own {{.User}}"},
    {"templates/link.html", Kind::Other},
    {"zzz-not-the-root", Kind::Dir},
};

// Reads the last argument, which is where a piped value arrives, so {{.Net | upper}} turns "lab"
// into "LAB".
tmpl::FuncMap siteFuncs() {
  return {{"upper", [](std::span<const Value> args) -> lib::Result<Value> {
             std::string s = args.back().get<std::string>();
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return Value(s);
           }}};
}

TEST(LoadTemplateSet, EachPageGetsTheLayoutOfItsOwnDirectory) {
  lib::CapturedLog log;
  lib::Result<tmpl::TemplateSet> set = tmpl::LoadTemplateSet(siteFuncs(), siteFS);
  ASSERT_OK(set);

  // Entries arrive by name, not in the order siteFS lists them: empty.html comes before
  // sign-in.html, and network, with all below it, falls between the two. Only share and base.html
  // jump the queue in their directory. link.html is neither a file nor a directory, so it is not
  // parsed.
  EXPECT_THAT(log.Lines(),
              testing::ElementsAre("Parsing templates/share/*...", "Parsing templates/base.html...",
                                   "Parsing templates/empty.html...",
                                   "Parsing templates/network/base.html...",
                                   "Parsing templates/network/deeper/page.html...",
                                   "Parsing templates/network/peer-view.html...",
                                   "Parsing templates/network/uses-nav.html...",
                                   "Parsing templates/sign-in.html..."));

  std::vector<std::string> names;
  for (const auto& [name, t] : *set) names.push_back(name);
  // Layouts and shared files take part in pages but get no key of their own.
  EXPECT_THAT(names, testing::ElementsAre("/empty.html", "/network/deeper/page.html",
                                          "/network/peer-view.html", "/network/uses-nav.html",
                                          "/sign-in.html"));

  struct row {
    std::string page, want, err;
  };
  // For "/sign-in.html" the top layout calls "nav", which comes from a define in share/nav.html;
  // that calls "sig.html", which is named after its file because its text stands at the top level.
  // The dot is handed on at each call, so User reaches the innermost template.
  const row rows[] = {
      {"/sign-in.html", "<h1>Top</h1><nav>[a&lt;b]</nav><p>Sign in a&lt;b</p>", ""},
      {"/empty.html", "<h1>Top</h1><nav>[a&lt;b]</nav>There's nothing here.", ""},
      {"/network/peer-view.html", "<h2>Network: LAB</h2><p>peer</p>", ""},
      {"/network/deeper/page.html", "own a&lt;b", ""},
      // A subdirectory inherits nothing: the top directory's shared templates are not there.
      {"/network/uses-nav.html", "<h2>Network: LAB</h2>", "no such template \"nav\""},
  };
  const Value data = {{"User", "a<b"}, {"Net", "lab"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.page);
    auto it = set->find(r.page);
    ASSERT_NE(it, set->end());
    std::string out;
    lib::Error err = it->second.Execute(out, data);
    // Compared for failing rows too, since Execute leaves what it wrote before the error:
    // "/network/uses-nav.html" still yields its heading.
    EXPECT_EQ(out, r.want);
    if (r.err.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_THAT(err.Text(), testing::HasSubstr(r.err));
    }
  }
}

TEST(LoadTemplateSet, FailsWithTheFileThatDoesNotParse) {
  struct row {
    embed::FS fs;
    std::string err;
  };
  // The failures come from a page after a good one, a layout, a shared file, a page in a
  // subdirectory, an empty tree and a root that is a file. Messages carry the full path with the
  // root's name, unlike the keys of the set.
  const row rows[] = {
      {{{"t", Kind::Dir}, {"t/a.html", Kind::File, "ok"}, {"t/b.html", Kind::File, "\n<a {{.}}>"}},
       "template: t/b.html:2: {{.}} stands in a tag"},
      {{{"t", Kind::Dir}, {"t/base.html", Kind::File, "{{nope}}"}},
       "template: t/base.html:1: function \"nope\" not defined"},
      {{{"t", Kind::Dir}, {"t/share", Kind::Dir}, {"t/share/x.html", Kind::File, "{{if .}}"}},
       "template: t/share/x.html:1: unexpected EOF"},
      {{{"t", Kind::Dir}, {"t/d", Kind::Dir}, {"t/d/p.html", Kind::File, "<script>"}},
       "template: t/d/p.html:1: \"t/d/p.html\" ends in a <script> element"},
      {{}, "template tree is empty"},
      {{{"t", Kind::File, "x"}}, "readdir t: not a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    lib::CapturedLog log;
    lib::Result<tmpl::TemplateSet> set = tmpl::LoadTemplateSet({}, r.fs);
    ASSERT_THAT(set, testing::Not(basetest::IsOk()));
    EXPECT_THAT(set.error().Text(), testing::StartsWith(r.err));
  }
}

TEST(ParseTemplateSet, ABadTemplateEndsTheProcessWithStatusTwo) {
  const embed::FS fs{{"templates", Kind::Dir}, {"templates/bad.html", Kind::File, "<p {{.}}>"}};
  // The call runs in a child process, so std::exit does not end the test run, and the pattern is
  // matched against what the child writes to standard error. A captured log is therefore not used
  // here.
  EXPECT_EXIT(tmpl::ParseTemplateSet({}, fs), testing::ExitedWithCode(2),
              "template: templates/bad.html:1: ");
}

TEST(ParseTemplateSet, ReturnsTheSetWhenAllParse) {
  lib::CapturedLog log;
  tmpl::TemplateSet set = tmpl::ParseTemplateSet(siteFuncs(), siteFS);
  // The five pages of siteFS.
  EXPECT_EQ(set.size(), 5u);
}

}  // namespace
