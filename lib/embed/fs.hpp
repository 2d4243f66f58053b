// Read-only file trees held in memory: the folders that zarn_embed (cmake/embed.cmake) builds into
// a program (migrations, templates, static files), and small trees that tests write by hand.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/os.hpp"

namespace embed {

enum class Kind { Dir, File, Other };

// Entry is one node of a tree, named by its slash-separated path from the top ("migrations",
// "migrations/2024-11-30-init.sql"). Dir and Other entries have no data. The views point into
// storage that outlives the tree: the generated tables, or string literals in tests.
struct Entry {
  std::string_view path;
  Kind kind = Kind::File;
  std::string_view data{};
};

// DirEntry is one child of a directory, as ReadDir lists it.
struct DirEntry {
  std::string name;
  Kind kind = Kind::File;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// FS is an immutable tree of entries. A directory's children are the entries whose path is the
// directory's path, a slash and one more component; the top level is the directory ".". Safe to
// share between threads.
class FS {
 public:
  FS() = default;
  explicit FS(std::span<const Entry> entries);
  FS(std::initializer_list<Entry> entries);

  // ReadDir lists the children of the directory dir ("." for the top level), sorted by name in
  // byte order. It fails when dir does not exist (the error carries lib::ErrNotExist) or is not a
  // directory.
  lib::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;

  // ReadFile returns the bytes of the file at path. It fails when path does not exist (the error
  // carries lib::ErrNotExist) or is not a regular file.
  lib::Result<std::string_view> ReadFile(std::string_view path) const;

 private:
  const Entry* find(std::string_view path) const;

  std::vector<Entry> entries;
};

}  // namespace embed
