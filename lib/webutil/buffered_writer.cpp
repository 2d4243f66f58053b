// The in-memory response shared by the server and the test recorder.
#include "lib/webutil/buffered_writer.hpp"

#include <algorithm>

namespace webutil {
namespace {

constexpr std::size_t sniffLen = 512;

}  // namespace

bool bodyAllowed(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

Header& bufferedWriter::Headers() { return wroteHeader ? late : header; }

void bufferedWriter::WriteHeader(int s) {
  if (wroteHeader) return;
  wroteHeader = true;
  status = s;
}

std::size_t bufferedWriter::WriteShared(const std::shared_ptr<const std::string>& data) {
  if (!wroteHeader) WriteHeader(200);
  if (!bodyAllowed(status) || data->empty()) return 0;
  if (!body.empty() || shared) return Write(*data);
  shared = data;
  if (sniffed || !header.Has("Content-Type")) {
    header.Set("Content-Type", DetectContentType(std::string_view(*shared).substr(
                                   0, std::min(shared->size(), sniffLen))));
    sniffed = true;
  }
  return data->size();
}

std::size_t bufferedWriter::Write(std::string_view data) {
  if (!wroteHeader) WriteHeader(200);
  if (!bodyAllowed(status)) return 0;
  if (data.empty()) return 0;
  if (shared) {  // a second write: the body becomes the writer's own
    body = *shared;
    shared.reset();
  }
  bool sniff = sniffed || !header.Has("Content-Type");
  std::size_t before = body.size();
  body.append(data);
  // The type is decided by the first 512 bytes, however many writes brought them.
  if (sniff && before < sniffLen) {
    header.Set("Content-Type", DetectContentType(std::string_view(body).substr(
                                   0, std::min(body.size(), sniffLen))));
    sniffed = true;
  }
  return data.size();
}

std::shared_ptr<Deferred> bufferedWriter::Defer() {
  if (!deferred && defer) deferred = defer();
  return deferred;
}

}  // namespace webutil
