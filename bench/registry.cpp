#include "bench/registry.hpp"

#include <set>

namespace bench {
namespace {

// Function-local statics: benchmark files register from their static initialisers, whose order
// across files is unspecified.
std::set<std::string, std::less<>>& packetPath() {
  static std::set<std::string, std::less<>> names;
  return names;
}

std::vector<std::pair<std::string, std::string>>& pairs() {
  static std::vector<std::pair<std::string, std::string>> p;
  return p;
}

}  // namespace

bool MarkPacketPath(std::string_view function) {
  packetPath().emplace(function);
  return true;
}

bool IsPacketPath(std::string_view function) { return packetPath().contains(function); }

bool MarkPair(std::string_view function, std::string_view raw) {
  pairs().emplace_back(function, raw);
  return true;
}

const std::vector<std::pair<std::string, std::string>>& Pairs() { return pairs(); }

}  // namespace bench
