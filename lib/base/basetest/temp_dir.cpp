/*
 * Makes a uniquely named directory and removes its whole tree on destruction.
 */
#include "lib/base/basetest/temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "lib/base/log.hpp"

namespace basetest {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("ZARN_TEST_TMPDIR");
  std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string tmpl = dir + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) lib::Fatalf("basetest: mkdtemp {} failed", tmpl);
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace basetest
