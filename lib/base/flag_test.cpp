/*
 * Checks FlagSet from the outside: the exact usage text, the variables a command line sets, the
 * arguments left over and what reaches standard error. Each table row gets a fresh FlagSet with
 * fresh target variables, because Parse writes through the pointers given at definition and a
 * value from one row would otherwise leak into the next as its default. Standard error is captured
 * around Parse alone, so it can be compared byte for byte. ParseOrExit ends the process and
 * therefore runs in death tests.
 */
#include "lib/base/flag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Flags stand in name order here, although hubFlags defines root-dir first. None has a "(default
// ...)" part, since the defaults are two empty strings and false.
const std::string hubUsage =
    "Usage of hub:\n"
    "  -insecure\n"
    "    \tDon't use secure cookies.\n"
    "  -listen string\n"
    "    \t[REQUIRED] Listen address.\n"
    "  -root-dir string\n"
    "    \t[REQUIRED] Root directory.\n";

// hubFlags is the hub's command line.
struct hubFlags {
  std::string rootDir;
  std::string listen;
  bool insecure = false;
  // fs keeps raw pointers to the three members above, so a hubFlags has to stay where it was
  // built: a copy's fs would still write into the original.
  lib::FlagSet fs{"hub"};

  hubFlags() {
    fs.String("root-dir", &rootDir, "[REQUIRED] Root directory.");
    fs.String("listen", &listen, "[REQUIRED] Listen address.");
    fs.Bool("insecure", &insecure, "Don't use secure cookies.");
  }
};

TEST(FlagSet, HubUsage) {
  hubFlags f;
  EXPECT_EQ(f.fs.Usage(), hubUsage);
}

// Each row gives a command line and everything it must leave behind, on failure as well as on
// success.
TEST(FlagSet, Parse) {
  using O = lib::FlagSet::Outcome;
  struct row {
    std::vector<std::string> args;
    O outcome;
    std::string errLine;  // the line before the usage; empty for none
    // Expected for every outcome, since flags set before parsing stops keep their values: "-listen
    // :1 -h -root-dir /r" ends in help with listen ":1" and rootDir still empty.
    std::string rootDir, listen;
    bool insecure;
    std::vector<std::string> rest;
  };
  // A string flag takes the next argument even when that looks like a flag ("-listen -x" gives
  // "-x"), and a repeated flag keeps its last value ("-insecure -insecure=F" gives false).
  const row rows[] = {
      {{}, O::ok, "", "", "", false, {}},
      {{"-root-dir", "/r", "-listen=:80", "-insecure"}, O::ok, "", "/r", ":80", true, {}},
      {{"--listen", ":1", "--insecure=false"}, O::ok, "", "", ":1", false, {}},
      {{"-listen="}, O::ok, "", "", "", false, {}},
      {{"-listen", "-x"}, O::ok, "", "", "-x", false, {}},
      {{"-listen", "a=b"}, O::ok, "", "", "a=b", false, {}},
      {{"-insecure=1"}, O::ok, "", "", "", true, {}},
      {{"-insecure=t"}, O::ok, "", "", "", true, {}},
      {{"-insecure=TRUE"}, O::ok, "", "", "", true, {}},
      {{"-insecure=True"}, O::ok, "", "", "", true, {}},
      {{"-insecure", "-insecure=F"}, O::ok, "", "", "", false, {}},
      {{"-insecure=0"}, O::ok, "", "", "", false, {}},
      // A boolean never takes the next argument; it is the first non-flag.
      {{"-insecure", "false", "-listen", ":1"},
       O::ok,
       "",
       "",
       "",
       true,
       {"false", "-listen", ":1"}},
      {{"-listen", ":1", "x", "-insecure"}, O::ok, "", "", ":1", false, {"x", "-insecure"}},
      {{"-", "-insecure"}, O::ok, "", "", "", false, {"-", "-insecure"}},
      {{"--", "-insecure"}, O::ok, "", "", "", false, {"-insecure"}},
      {{"-insecure", "--"}, O::ok, "", "", "", true, {}},
      {{"-foo"}, O::error, "flag provided but not defined: -foo", "", "", false, {}},
      {{"--foo=1"}, O::error, "flag provided but not defined: -foo", "", "", false, {}},
      {{"-listen"}, O::error, "flag needs an argument: -listen", "", "", false, {}},
      {{"-insecure=x"},
       O::error,
       R"(invalid boolean value "x" for -insecure: parse error)",
       "",
       "",
       false,
       {}},
      {{"-insecure=yes"},
       O::error,
       R"(invalid boolean value "yes" for -insecure: parse error)",
       "",
       "",
       false,
       {}},
      {{"-insecure="},
       O::error,
       R"(invalid boolean value "" for -insecure: parse error)",
       "",
       "",
       false,
       {}},
      {{"---x"}, O::error, "bad flag syntax: ---x", "", "", false, {}},
      {{"-=x"}, O::error, "bad flag syntax: -=x", "", "", false, {}},
      {{"--=x"}, O::error, "bad flag syntax: --=x", "", "", false, {}},
      {{"-h"}, O::help, "", "", "", false, {}},
      {{"-help"}, O::help, "", "", "", false, {}},
      {{"--help"}, O::help, "", "", "", false, {}},
      {{"-listen", ":1", "-h", "-root-dir", "/r"}, O::help, "", "", ":1", false, {}},
  };
  for (const row& r : rows) {
    std::string joined;
    // Brackets keep the argument boundaries visible in a failure message: "-listen=:80" shows as
    // [-listen=:80], two arguments as [-listen][:80].
    for (const std::string& a : r.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    hubFlags f;
    testing::internal::CaptureStderr();
    O got = f.fs.Parse(r.args);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.outcome);
    // Success must print nothing, help the usage alone, and an error its line followed by the same
    // usage.
    switch (r.outcome) {
      case O::ok:
        EXPECT_EQ(printed, "");
        break;
      case O::help:
        EXPECT_EQ(printed, hubUsage);
        break;
      case O::error:
        EXPECT_EQ(printed, r.errLine + "\n" + hubUsage);
        break;
    }
    EXPECT_EQ(f.rootDir, r.rootDir);
    EXPECT_EQ(f.listen, r.listen);
    EXPECT_EQ(f.insecure, r.insecure);
    // The leftover arguments are compared only after a full parse; the rows for help and errors
    // leave rest empty as a filler.
    if (r.outcome == O::ok) {
      EXPECT_EQ(f.fs.Args(), r.rest);
    }
  }
}

// A defined "h" wins over the built-in help request: the outcome is ok, the variable is set and no
// usage appears.
TEST(FlagSet, HelpIsAnOrdinaryFlagWhenDefined) {
  bool help = false;
  lib::FlagSet fs("prog");
  fs.Bool("h", &help, "Help.");
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Parse({"-h"}), lib::FlagSet::Outcome::ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(help);
}

// The string default is shown quoted and escaped, so its newline appears as \n and cannot break
// the layout. Each line of the help text gets the four spaces and tab, and the default follows the
// last one. The empty string and false show no default.
TEST(FlagSet, UsageShowsDefaultsAndIndentsEveryLineOfHelp) {
  std::string name = "say \"hi\"\n", empty;
  bool verbose = true, quiet = false;
  lib::FlagSet fs("node");
  fs.String("name", &name, "The name.\nSecond line.");
  fs.String("addr", &empty, "Address.");
  fs.Bool("verbose", &verbose, "Talk.");
  fs.Bool("quiet", &quiet, "Hush.");
  EXPECT_EQ(fs.Usage(),
            "Usage of node:\n"
            "  -addr string\n"
            "    \tAddress.\n"
            "  -name string\n"
            "    \tThe name.\n"
            "    \tSecond line. (default \"say \\\"hi\\\"\\n\")\n"
            "  -quiet\n"
            "    \tHush.\n"
            "  -verbose\n"
            "    \tTalk. (default true)\n");
}

// EXPECT_EXIT runs its block in a child process, so the exit ends only the child; the parent then
// checks the status and searches the child's standard error for the pattern, which may match just
// a part of it.
TEST(FlagSet, ParseOrExitEndsWithStatusTwoOnErrorAndZeroOnHelp) {
  EXPECT_EXIT(
      {
        hubFlags f;
        f.fs.ParseOrExit({"-nope"});
      },
      testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of hub:");
  EXPECT_EXIT(
      {
        hubFlags f;
        f.fs.ParseOrExit({"-help"});
      },
      testing::ExitedWithCode(0), "Usage of hub:");
}

// Covers signs, the largest int and text that is not wholly a number. 2147483647 is accepted and
// 2147483648, one more, is a parse error rather than a wrapped value. A lone "-" after "-n" is
// taken as its value and fails there, instead of ending the flags.
TEST(FlagSet, IntFlagsTakeDecimalNumbers) {
  struct row {
    std::vector<std::string> args;
    bool ok;
    int want;             // when ok
    std::string errLine;  // when not
  };
  const row rows[] = {
      {{}, true, 64, ""},
      {{"-n", "5"}, true, 5, ""},
      {{"-n=0"}, true, 0, ""},
      {{"-n=-3"}, true, -3, ""},
      {{"--n", "+7"}, true, 7, ""},
      {{"-n", "2147483647"}, true, 2147483647, ""},
      {{"-n", "x"}, false, 0, R"(invalid value "x" for flag -n: parse error)"},
      {{"-n="}, false, 0, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "1.5"}, false, 0, R"(invalid value "1.5" for flag -n: parse error)"},
      {{"-n", "2147483648"}, false, 0, R"(invalid value "2147483648" for flag -n: parse error)"},
      {{"-n", "-"}, false, 0, R"(invalid value "-" for flag -n: parse error)"},
      {{"-n"}, false, 0, "flag needs an argument: -n"},
  };
  // -n shows its default of 64 while -z, whose default is 0, shows none; the text is the same in
  // every error row.
  const std::string usage =
      "Usage of hub:\n"
      "  -n int\n"
      "    \tHow many. (default 64)\n"
      "  -z int\n"
      "    \tNone.\n";
  for (const row& r : rows) {
    std::string joined;
    for (const std::string& a : r.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    int n = 64, z = 0;
    lib::FlagSet fs("hub");
    fs.Int("n", &n, "How many.");
    // No row sets z; it is defined so that the usage includes an int with a zero default.
    fs.Int("z", &z, "None.");
    testing::internal::CaptureStderr();
    auto got = fs.Parse(r.args);
    std::string printed = testing::internal::GetCapturedStderr();
    if (r.ok) {
      EXPECT_EQ(got, lib::FlagSet::Outcome::ok);
      EXPECT_EQ(n, r.want);
    } else {
      // n is not compared after an error, so the want of 0 in those rows promises nothing about
      // the variable.
      EXPECT_EQ(got, lib::FlagSet::Outcome::error);
      EXPECT_EQ(printed, r.errLine + "\n" + usage);
    }
  }
}

}  // namespace
