/*
 * Walks an embedded template tree depth first and builds a map with one ready template per page.
 * In each directory a group gathers the shared files, then the layout, and each page is parsed
 * into its own copy of that group, so pages do not see each other's definitions. The first error
 * travels up through the recursion and ends the load; only the start-up wrapper turns it into a
 * process exit.
 */
#include "lib/template/set.hpp"

#include <cstdlib>

#include "lib/base/log.hpp"

namespace tmpl {
namespace {

// loadTemplateDir adds to m the pages of dirPath and of every directory below it. Each
// directory starts from an empty group, so it inherits no layout and no shared templates.
lib::Error loadTemplateDir(const embed::FS& fs, const FuncMap& funcs, TemplateSet& m,
                           const std::string& dirPath, const std::string& rootDir) {
  lib::Result<std::vector<embed::DirEntry>> entries = fs.ReadDir(dirPath);
  if (!entries.ok()) return entries.error();

  Template group(funcs);
  auto has = [&](std::string_view name, embed::Kind kind) {
    for (const embed::DirEntry& e : *entries) {
      if (e.name == name && e.kind == kind) return true;
    }
    return false;
  };

  if (has("share", embed::Kind::Dir)) {
    const std::string shareDir = dirPath + "/share";
    lib::Logf("Parsing {}/*...", shareDir);
    lib::Result<std::vector<embed::DirEntry>> shared = fs.ReadDir(shareDir);
    if (!shared.ok()) return shared.error();
    for (const embed::DirEntry& e : *shared) {
      if (e.kind != embed::Kind::File) continue;
      const std::string path = shareDir + "/" + e.name;
      lib::Result<std::string_view> text = fs.ReadFile(path);
      if (!text.ok()) return text.error();
      // A shared file is a template named after the file, besides what it defines.
      if (lib::Error err = group.ParseNamed(path, e.name, *text)) return err;
    }
  }

  // Parsed after the shared files, so where both define a name, the layout's version replaces the
  // shared one.
  if (has("base.html", embed::Kind::File)) {
    const std::string path = dirPath + "/base.html";
    lib::Logf("Parsing {}...", path);
    lib::Result<std::string_view> text = fs.ReadFile(path);
    if (!text.ok()) return text.error();
    if (lib::Error err = group.Parse(path, *text)) return err;
  }

  // Pages wait for this second pass, whatever their place in entries, because a copy of the group
  // taken before share and base.html were parsed would lack their definitions.
  for (const embed::DirEntry& e : *entries) {
    const std::string path = dirPath + "/" + e.name;
    if (e.kind == embed::Kind::Dir && e.name != "share") {
      if (lib::Error err = loadTemplateDir(fs, funcs, m, path, rootDir)) return err;
    } else if (e.kind == embed::Kind::File && e.name != "base.html") {
      lib::Logf("Parsing {}...", path);
      lib::Result<std::string_view> text = fs.ReadFile(path);
      if (!text.ok()) return text.error();
      Template page = group;
      if (lib::Error err = page.Parse(path, *text)) return err;
      // The key keeps its leading slash: with rootDir "templates", "templates/network/a.html" is
      // stored as "/network/a.html".
      m.insert_or_assign(path.substr(rootDir.size()), std::move(page));
    }
  }
  return {};
}

}  // namespace

lib::Result<TemplateSet> LoadTemplateSet(const FuncMap& funcs, const embed::FS& fs) {
  lib::Result<std::vector<embed::DirEntry>> top = fs.ReadDir(".");
  if (!top.ok()) return top.error();
  if (top->empty()) return lib::Error::New("template tree is empty");
  // If this entry is a file, the ReadDir in loadTemplateDir reports it.
  const std::string root = top->front().name;
  TemplateSet m;
  if (lib::Error err = loadTemplateDir(fs, funcs, m, root, root)) return err;
  return m;
}

TemplateSet ParseTemplateSet(const FuncMap& funcs, const embed::FS& fs) {
  lib::Result<TemplateSet> set = LoadTemplateSet(funcs, fs);
  if (!set.ok()) {
    lib::LogLine(set.error().Text());
    std::exit(2);
  }
  return std::move(set).value();
}

}  // namespace tmpl
