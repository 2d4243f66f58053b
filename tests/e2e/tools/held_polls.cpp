// held_polls holds many fetch-state polls on one hub and reports what they cost it:
//
//   held_polls HOST:PORT KEY POLLS HUB_PID [IDLE_SECONDS]
//
// It fetches the state once for its tag, then opens POLLS keep-alive HTTP/1.1 connections (40
// from each of the loopback addresses 127.1.0.1, 127.1.0.2, ..., below the hub's limit of
// connections without credentials per address), each sending "GET /peer/fetch-state/" with the
// API key KEY, "If-None-Match" with the tag and "Prefer: wait=55", as nodes that hold the
// current state. Each connection asks again at once after every answer, with the tag of a 200
// when one comes, as a node does. With every poll held it reads the hub's RSS and its CPU time
// (from /proc/HUB_PID) over IDLE_SECONDS (default 20) of quiet; then it registers new keys for
// the key's peer (POST /peer/init/), which changes the network's state, and times each held
// poll's 200 from there; then it waits for the holds to end (304 after 55 s) and reads the CPU
// time of the ten seconds around that wave. It prints one "name value" line per figure and
// exits 0, or 1 when a poll failed, a connection closed or an answer was neither 200 nor 304.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/encoding.hpp"

namespace {

using clk = std::chrono::steady_clock;

constexpr int perAddress = 40;
constexpr auto holdTime = std::chrono::seconds(55);

// base64 is the standard base64 of text's bytes.
std::string base64(const std::string& text) {
  return lib::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "held_polls: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in target;

int dial(const char* from, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) die("socket");
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) die("bind");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
      errno != EINPROGRESS) {
    die("connect");
  }
  return fd;
}

// response is one parsed answer at the front of a buffer.
struct response {
  int status = 0;
  std::string etag;
  std::size_t length = 0;  // bytes of the whole answer, head and body
};

// parse reads the answer at the front of in, if it is all there.
bool parse(const std::string& in, response& r) {
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  r.status = std::atoi(in.c_str() + 9);
  std::size_t body = 0;
  std::istringstream head(in.substr(0, end));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") body = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "etag") r.etag = value;
  }
  if (in.size() < end + 4 + body) return false;
  r.length = end + 4 + body;
  return true;
}

// exchange sends req on a fresh blocking connection and reads one answer.
response exchange(const std::string& req) {
  int fd = dial(nullptr, true);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    die("send");
  }
  std::string in;
  response r;
  char buf[65536];
  while (!parse(in, r)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("read answer");
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// cpuSeconds is the user and system time of a process.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct poller {
  int fd = -1;
  std::string in;
  std::string out;  // still to send
  std::string tag;  // the state it holds
  clk::time_point sent{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST:PORT KEY POLLS HUB_PID [IDLE_SECONDS]\n", argv[0]);
    return 2;
  }
  std::string hostPort = argv[1];
  const std::string key = argv[2];
  const int polls = std::atoi(argv[3]);
  const int hubPID = std::atoi(argv[4]);
  const int idleSeconds = argc > 5 ? std::atoi(argv[5]) : 20;
  auto colon = hostPort.rfind(':');
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &target.sin_addr);

  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  const std::string auth = "Authorization: Basic " + base64(":" + key) + "\r\n";
  const std::string host = "Host: " + hostPort + "\r\n";
  response first = exchange("GET /peer/fetch-state/ HTTP/1.1\r\n" + host + auth + "\r\n");
  if (first.status != 200 || first.etag.empty()) {
    std::fprintf(stderr, "held_polls: the first fetch-state answered %d without a tag\n",
                 first.status);
    return 1;
  }
  auto request = [&](const std::string& tag) {
    return "GET /peer/fetch-state/ HTTP/1.1\r\n" + host + auth + "If-None-Match: " + tag +
           "\r\nPrefer: wait=55\r\n\r\n";
  };
  const long rssBefore = rssKiB(hubPID);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<poller> ps(static_cast<std::size_t>(polls));
  const auto rampStart = clk::now();
  for (int i = 0; i < polls; ++i) {
    const int a = i / perAddress;
    const std::string from = "127.1." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
    poller& p = ps[static_cast<std::size_t>(i)];
    p.fd = dial(from.c_str(), false);
    p.tag = first.etag;
    p.out = request(p.tag);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev) != 0) die("epoll_ctl");
  }

  // The counts of the run, and the event phase that the loop is in.
  long got200 = 0, got304 = 0, other = 0, closed = 0, sentRequests = 0;
  std::size_t unchangedRequestBytes = request(first.etag).size(), notModifiedBytes = 0;
  clk::time_point wokenAt{};
  std::vector<double> wakeMs;
  bool waking = false;

  auto pump = [&](clk::time_point until) {
    std::vector<epoll_event> evs(1024);
    while (clk::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now());
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()),
                           static_cast<int>(std::max<long>(1, left.count())));
      for (int k = 0; k < n; ++k) {
        poller& p = ps[evs[k].data.u32];
        if (p.fd < 0) continue;
        if (evs[k].events & EPOLLOUT && !p.out.empty()) {
          ssize_t w = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
          if (w > 0) {
            p.out.erase(0, static_cast<std::size_t>(w));
            if (p.out.empty()) {
              ++sentRequests;
              p.sent = clk::now();
              epoll_event ev{};
              ev.events = EPOLLIN | EPOLLRDHUP;
              ev.data.u32 = evs[k].data.u32;
              ::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
            }
          }
        }
        if (evs[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          char buf[65536];
          ssize_t r = ::recv(p.fd, buf, sizeof buf, 0);
          if (r > 0) p.in.append(buf, static_cast<std::size_t>(r));
          response resp;
          while (parse(p.in, resp)) {
            p.in.erase(0, resp.length);
            if (resp.status == 200) {
              ++got200;
              if (waking) {
                wakeMs.push_back(
                    std::chrono::duration<double, std::milli>(clk::now() - wokenAt).count());
              }
            } else if (resp.status == 304) {
              ++got304;
              notModifiedBytes = resp.length;
            } else {
              ++other;
            }
            // Asked again at once, with the tag it now holds, as a node does.
            if (resp.status == 200) p.tag = resp.etag;
            p.out = request(p.tag);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
            ev.data.u32 = evs[k].data.u32;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
          }
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++closed;
            ::close(p.fd);
            p.fd = -1;
          }
        }
      }
      if (waking && static_cast<long>(wakeMs.size()) >= polls) return;
    }
  };

  // Every poll sent and held (the hub answers none of them before the hold ends).
  while (sentRequests < polls && clk::now() - rampStart < std::chrono::seconds(60)) {
    pump(clk::now() + std::chrono::milliseconds(100));
  }
  const double rampSeconds = std::chrono::duration<double>(clk::now() - rampStart).count();
  pump(clk::now() + std::chrono::seconds(3));
  const long rssHeld = rssKiB(hubPID);
  const double cpu0 = cpuSeconds(hubPID);
  const auto idleStart = clk::now();
  pump(idleStart + std::chrono::seconds(idleSeconds));
  const double idleCPU =
      (cpuSeconds(hubPID) - cpu0) / std::chrono::duration<double>(clk::now() - idleStart).count();
  const long answeredBeforeWake = got200 + got304;

  // A registration changes the state: every held poll is answered 200.
  const std::string keys = "{\"EncPubKey\":\"" + base64(std::string(32, 'e')) +
                           "\",\"PubSignKey\":\"" + base64(std::string(32, 's')) + "\"}";
  const double cpuWake0 = cpuSeconds(hubPID);
  waking = true;
  wokenAt = clk::now();
  response init =
      exchange("POST /peer/init/ HTTP/1.1\r\n" + host + auth +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(keys.size()) +
               "\r\n\r\n" + keys);
  pump(wokenAt + std::chrono::seconds(30));
  waking = false;
  const double wakeCPU = cpuSeconds(hubPID) - cpuWake0;
  std::sort(wakeMs.begin(), wakeMs.end());
  const long rssAfterWake = rssKiB(hubPID);

  // The re-held polls end together a hold time after the wake: the CPU of that wave.
  pump(wokenAt + holdTime - std::chrono::seconds(5));
  const long before304 = got304;
  const double cpuWave0 = cpuSeconds(hubPID);
  pump(wokenAt + holdTime + std::chrono::seconds(5));
  const double waveCPU = cpuSeconds(hubPID) - cpuWave0;

  std::printf("polls %d\n", polls);
  std::printf("ramp_seconds %.2f\n", rampSeconds);
  std::printf("hub_rss_kib_before %ld\n", rssBefore);
  std::printf("hub_rss_kib_held %ld\n", rssHeld);
  std::printf("hub_rss_bytes_per_held_poll %.0f\n",
              1024.0 * static_cast<double>(rssHeld - rssBefore) / polls);
  std::printf("hub_cpu_idle_percent %.3f (over %d s, all held)\n", 100 * idleCPU, idleSeconds);
  std::printf("answered_while_idle %ld\n", answeredBeforeWake);
  std::printf("init_status %d\n", init.status);
  std::printf("woken %zu\n", wakeMs.size());
  if (!wakeMs.empty()) {
    std::printf("wake_ms_median %.1f\n", wakeMs[wakeMs.size() / 2]);
    std::printf("wake_ms_p99 %.1f\n", wakeMs[wakeMs.size() * 99 / 100]);
    std::printf("wake_ms_max %.1f\n", wakeMs.back());
  }
  std::printf("hub_cpu_seconds_wake %.2f\n", wakeCPU);
  std::printf("hub_rss_kib_after_wake %ld\n", rssAfterWake);
  std::printf("not_modified_in_wave %ld\n", got304 - before304);
  std::printf("hub_cpu_seconds_304_wave %.2f (10 s around the end of the holds)\n", waveCPU);
  std::printf("unchanged_poll_request_bytes %zu\n", unchangedRequestBytes);
  std::printf("unchanged_poll_answer_bytes %zu\n", notModifiedBytes);
  std::printf("answers_200 %ld\nanswers_304 %ld\nanswers_other %ld\nclosed %ld\n", got200, got304,
              other, closed);
  const bool ok = other == 0 && closed == 0 && init.status == 200 &&
                  static_cast<long>(wakeMs.size()) == polls && answeredBeforeWake == 0;
  return ok ? 0 : 1;
}
