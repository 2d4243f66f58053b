// Test helper: a fresh temporary directory per test, below $ZARN_TEST_TMPDIR (which CTest sets
// to the build's testtmp folder) or /tmp.
#pragma once

#include <string>

namespace basetest {

// TempDir is a new directory, removed with everything in it when the TempDir is destroyed. A
// directory that cannot be made ends the test program.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // File returns the path of name inside the directory.
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

}  // namespace basetest
