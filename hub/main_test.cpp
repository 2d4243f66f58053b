// The hub program's command line and start-up failures, run in child processes.
#include "hub/app.hpp"

#include <gtest/gtest.h>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/webutil/server.hpp"

namespace hub {
namespace {

// Builds the argc and argv that Main expects from a list of strings and lets Main end the process,
// so the tests call it inside EXPECT_EXIT, where only the child ends. One test walks a table of
// command lines, the other takes a port first; both compare the exit status and standard error.
// The strings are taken by value because argv points into them, and the closing null is not
// counted in argc.
[[noreturn]] void runMain(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Main(static_cast<int>(args.size()), argv.data());
}

// The children are forks of the test process (gtest's default death test style), so the
// directory made here is the one they use, and only this process removes it.
class MainTest : public testing::Test {
 protected:
  basetest::TempDir dir{"hub"};
};

TEST_F(MainTest, CommandLineProblemsEndWithTheirStatus) {
  struct row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string output;  // regular expression on standard error
  };
  const std::string root = dir.Path();
  // Status 2 goes with flags that do not parse, 1 with command lines that parse but cannot be
  // started from, 0 with -h. A pattern may match anywhere in the output, so "." asks only for some
  // message.
  const row rows[] = {
      {"no options", {"hub"}, 1, "Usage of hub:"},
      {"no listen", {"hub", "-root-dir", root}, 1, "-listen string"},
      {"empty root", {"hub", "-root-dir", "", "-listen", ":0"}, 1, "Root directory"},
      {"unknown flag", {"hub", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {"missing value", {"hub", "-listen"}, 2, "flag needs an argument: -listen"},
      {"bad boolean", {"hub", "-insecure=maybe"}, 2, "Usage of hub:"},
      {"help", {"hub", "-h"}, 0, "Don't use secure cookies."},
      {"help names the ACME server",
       {"hub", "-h"},
       0,
       "-acme-ca string.*PEM file of extra CAs trusted for the ACME server"
       "(.|\n)*-acme-directory string.*ACME directory URL for automatic certificates"
       "(.|\n)*default \"https://acme-v02.api.letsencrypt.org/directory\""},
      {"help names the connection limit",
       {"hub", "-h"},
       0,
       "-max-conns-per-addr int\n.*without a session or API key \\(0: no limit\\)\\. \\(default "
       "64\\)"},
      {"bad connection limit",
       {"hub", "-root-dir", root, "-listen", ":0", "-max-conns-per-addr", "many"},
       2,
       "invalid value \"many\" for flag -max-conns-per-addr: parse error"},
      {"negative connection limit",
       {"hub", "-root-dir", root, "-listen", ":0", "-max-conns-per-addr=-1"},
       2,
       "invalid value \"-1\" for flag -max-conns-per-addr: must not be negative"},
      {"https without host",
       {"hub", "-root-dir", root, "-listen", ":https"},
       1,
       "https requires a hostname"},
      {"no such root", {"hub", "-root-dir", root + "/missing/", "-listen", "127.0.0.1:0"}, 1, "."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The statement runs in the child alone, and a child killed by a signal does not count as
    // ExitedWithCode.
    EXPECT_EXIT(runMain(r.args), testing::ExitedWithCode(r.status), r.output);
  }
}

TEST_F(MainTest, ListenFailureEndsWithStatusOne) {
  // Port 0 lets the system pick a free port. The listener has to live until the child has ended,
  // or the child could bind the address and go on serving.
  auto taken = webutil::HTTPServer::Listen("127.0.0.1:0", [](auto&, auto&) {});
  ASSERT_OK(taken);
  const std::string addr = "127.0.0.1:" + std::to_string((*taken)->Port());
  EXPECT_EXIT(runMain({"hub", "-root-dir", dir.Path(), "-listen", addr}),
              testing::ExitedWithCode(1), ".");
}

}  // namespace
}  // namespace hub
