// Start-up of the hub: the App object and the program's Main.
#include "hub/app.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "embedded/hubTemplates.hpp"
#include "hub/ip.hpp"
#include "lib/base/flag.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/base/panic.hpp"
#include "lib/webutil/server.hpp"

namespace hub {

// dbFileName is the database file inside the root directory.
inline constexpr std::string_view dbFileName = "db.sqlite3";

namespace {

// raiseFileLimit lifts the soft limit of open descriptors to the hard limit: every connection
// is a descriptor, and the usual soft default of 1024 would refuse clients long before memory
// or CPU run short. A failure is logged and the hub serves within the old limit.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    lib::Logf("Failed to raise the open file limit: {}", lib::Error(lib::Errno(errno)));
  }
}

// stopSignals are the signals that stop the hub; saveOnStop handles them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// saveOnStop waits on a thread of its own for SIGTERM or SIGINT (blocked in every other thread
// since the start of Main), saves the presence records, and ends the process by the signal as
// it would have ended without us, so that whoever stops the hub sees the same status.
void saveOnStop(App& app) {
  std::thread([&app] {
    const sigset_t set = stopSignals();
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    app.SavePresence();
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }).detach();
}

}  // namespace

App::App(std::unique_ptr<api::API> a, tmpl::TemplateSet t, bool insecureCookies,
         const lib::Clock& c)
    : api(std::move(a)),
      tmpl(std::move(t)),
      insecure(insecureCookies),
      guesses(c),
      clock(c),
      presence(c) {}

App::~App() {
  if (saver.joinable()) {
    saver.request_stop();
    saver.join();
  }
  SavePresence();
}

void App::SavePresence() {
  std::lock_guard guard(saving);
  std::vector<db::Presence> rows = presence.Changed();
  if (rows.empty()) return;
  lib::Result<std::vector<bool>> saved = std::vector<bool>{};
  try {
    saved = api->Presence_Save(rows);
  } catch (const lib::Panic& p) {
    saved = p.error();
  } catch (const std::exception& e) {
    saved = lib::Error::New(e.what());
  }
  if (!saved.ok()) {
    lib::Logf("Failed to save presence: {}", saved.error());
    presence.Unsaved(rows);
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(*saved)[i]) presence.Remove(peerKey{rows[i].NetworkID, rows[i].PeerIP});
  }
}

void App::startPresenceSaver() {
  saver = std::jthread([this](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(saverMu);
        saverWake.wait_for(lock, stop, presenceSaveEvery, [] { return false; });
        if (stop.stop_requested()) return;
      }
      SavePresence();
    }
  });
}

lib::Result<std::unique_ptr<App>> NewApp(const Config& conf, const lib::Clock& clock) {
  // Joined by path rules, so "dir", "dir/" and "dir//" name the same file.
  const std::string path =
      (std::filesystem::path(conf.RootDir) / dbFileName).lexically_normal().string();
  auto a = api::New(path, clock);
  if (!a.ok()) return a.error();
  tmpl::TemplateSet t = tmpl::ParseTemplateSet(templateFuncs(), embedded::hubTemplates());
  lib::Result<std::vector<db::Presence>> saved = (*a)->Presence_List();
  if (!saved.ok()) return saved.error();
  auto app = std::make_unique<App>(std::move(*a), std::move(t), conf.Insecure, clock);
  app->presence.Load(*saved);
  app->registerRoutes();
  app->startPresenceSaver();
  return app;
}

void Main(int argc, char** argv) {
  // A client that goes away while its answer is written must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  Config conf;
  lib::FlagSet flags(argc > 0 ? argv[0] : "hub");
  flags.String("root-dir", &conf.RootDir, "[REQUIRED] Root directory.");
  flags.String("listen", &conf.ListenAddr, "[REQUIRED] Listen address.");
  flags.Bool("insecure", &conf.Insecure, "Don't use secure cookies.");
  flags.String("acme-directory", &conf.ACMEDirectory,
               "ACME directory URL for automatic certificates.");
  flags.String("acme-ca", &conf.ACMECAFile, "PEM file of extra CAs trusted for the ACME server.");
  flags.Int("max-conns-per-addr", &conf.MaxConnsPerAddr,
            "Most connections from one client address without a session or API key (0: no limit).");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  flags.ParseOrExit(args);
  if (conf.RootDir.empty() || conf.ListenAddr.empty()) {
    flags.PrintUsage();
    std::exit(1);
  }
  if (conf.MaxConnsPerAddr < 0) {
    lib::WriteAll(STDERR_FILENO, fmt::format("invalid value \"{}\" for flag -max-conns-per-addr: "
                                             "must not be negative\n",
                                             conf.MaxConnsPerAddr));
    flags.PrintUsage();
    std::exit(2);
  }

  raiseFileLimit();
  // Blocked before any thread starts, so that every thread inherits the mask and only
  // saveOnStop's thread takes the signals.
  const sigset_t stop = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto app = NewApp(conf);
  if (!app.ok()) lib::FatalLine(app.error().Text());
  saveOnStop(**app);

  // The hub's limits are the server's defaults, but for the one the command line sets. Every
  // route takes a body of at most 64 KiB: the largest that a page or a node sends is a few KiB.
  webutil::ServerOptions options;
  options.maxUntrustedPerAddr = static_cast<std::size_t>(conf.MaxConnsPerAddr);
  webutil::Server srv{.addr = conf.ListenAddr,
                      .handler = (*app)->Handler(conf.ListenAddr.ends_with(":https")),
                      .options = options,
                      .acmeDirectoryURL = conf.ACMEDirectory,
                      .acmeCAFile = conf.ACMECAFile};
  lib::Error err = webutil::ListenAndServe(srv);
  lib::FatalLine(err ? err.Text() : "server stopped");
}

}  // namespace hub
