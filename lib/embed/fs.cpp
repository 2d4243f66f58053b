/*
 * Answers lookups in a flat list of path-named entries by scanning it from the front. ReadDir
 * works out a directory's children from path prefixes, so the list may be in any order, but a
 * directory other than "." needs its own Dir entry to be found.
 */
#include "lib/embed/fs.hpp"

#include <algorithm>

namespace embed {

FS::FS(std::span<const Entry> e) : entries(e.begin(), e.end()) {}

FS::FS(std::initializer_list<Entry> e) : entries(e) {}

const Entry* FS::find(std::string_view path) const {
  // If two entries share a path, the first one wins.
  for (const Entry& e : entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

lib::Result<std::vector<DirEntry>> FS::ReadDir(std::string_view dir) const {
  std::string prefix;
  if (dir != ".") {
    const Entry* d = find(dir);
    if (d == nullptr) {
      return lib::Error::WithCause(fmt::format("open {}: file does not exist", dir),
                                   lib::ErrNotExist);
    }
    if (d->kind != Kind::Dir) return lib::Errorf("readdir {}: not a directory", dir);
    // The slash keeps siblings out: "mx" starts with "m" but not with "m/". For "." the prefix
    // stays empty and matches every path.
    prefix = std::string(dir) + "/";
  }
  std::vector<DirEntry> out;
  for (const Entry& e : entries) {
    if (!e.path.starts_with(prefix) || e.path.size() == prefix.size()) continue;
    std::string_view rest = e.path.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;  // deeper than one level
    out.push_back(DirEntry{std::string(rest), e.kind});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

lib::Result<std::string_view> FS::ReadFile(std::string_view path) const {
  const Entry* e = find(path);
  if (e == nullptr) {
    return lib::Error::WithCause(fmt::format("open {}: file does not exist", path),
                                 lib::ErrNotExist);
  }
  if (e->kind != Kind::File) return lib::Errorf("read {}: not a regular file", path);
  // The view points at the entry's original storage, not at memory owned by this FS.
  return e->data;
}

}  // namespace embed
