// The request log line and the duration format it uses.
#include "lib/webutil/logging.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "lib/base/log.hpp"

namespace webutil {

void responseWriterWrapper::WriteHeader(int status) {
  httpStatus = status;
  inner.WriteHeader(status);
}

std::size_t responseWriterWrapper::Write(std::string_view data) {
  if (httpStatus == 0) httpStatus = 200;
  responseSize += data.size();
  return inner.Write(data);
}

std::size_t responseWriterWrapper::WriteShared(const std::shared_ptr<const std::string>& data) {
  if (httpStatus == 0) httpStatus = 200;
  responseSize += data->size();
  return inner.WriteShared(data);
}

namespace {

// logPath is the request path for the log line: the control bytes that decoding let in (a
// "%0A" would start a forged line) go back to their %XX form.
std::string logPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// logLine writes the request's line: what is the quoted request line, ww what was answered.
void logLine(std::string_view who, std::string_view method, std::string_view path,
             std::string_view proto, const responseWriterWrapper& ww,
             std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  lib::LogLine(fmt::format(
      "{} \"{} {} {}\" {} {} {}", who, method, logPath(path), proto, ww.httpStatus, ww.responseSize,
      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
}

}  // namespace

std::shared_ptr<Deferred> responseWriterWrapper::Defer() {
  auto d = inner.Defer();
  if (!d) return nullptr;
  deferred = true;
  // The request is gone by the time the answer comes: its line is kept as text.
  struct line {
    std::string who, method, path, proto;
  };
  std::shared_ptr<const line> l;
  if (request != nullptr) {
    l = std::make_shared<const line>(
        line{request->remoteAddr, request->method, request->path, request->proto});
  }
  return DeferThrough(std::move(d), [l, t = start](ResponseWriter& w, const auto& fn) {
    responseWriterWrapper late(w);
    fn(late);
    if (l) logLine(l->who, l->method, l->path, l->proto, late, t);
  });
}

Handler WithLogging(Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
    responseWriterWrapper ww(w);
    ww.request = &r;
    ww.start = std::chrono::steady_clock::now();
    inner(ww, r);
    if (!ww.deferred) logLine(r.remoteAddr, r.method, r.path, r.proto, ww, ww.start);
  };
}

namespace {

// fraction prints v / 10^digits with at most that many fractional digits, trailing zeros
// dropped: fraction(1500, 3) is "1.5".
std::string fraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude of the most negative count still fits the unsigned type.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string sign = neg ? "-" : "";

  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000'000) return sign + fraction(u, 3) + "µs";
  if (u < 1000'000'000) return sign + fraction(u, 6) + "ms";

  constexpr std::uint64_t second = 1000'000'000, minute = 60 * second, hour = 60 * minute;
  std::string out = sign;
  std::uint64_t hours = u / hour;
  std::uint64_t minutes = (u % hour) / minute;
  std::string seconds = fraction(u % minute, 9) + "s";
  if (hours > 0) return out + fmt::format("{}h{}m", hours, minutes) + seconds;
  if (minutes > 0) return out + fmt::format("{}m", minutes) + seconds;
  return out + seconds;
}

}  // namespace webutil
