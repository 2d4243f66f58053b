// Template sets: every page of a template tree combined with the layout of its own directory.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/embed/fs.hpp"
#include "lib/template/template.hpp"

namespace tmpl {

// TemplateSet maps a page's path inside the tree, without the root directory's name
// ("/network/peer-view.html"), to its ready template.
using TemplateSet = std::map<std::string, Template, std::less<>>;

// LoadTemplateSet loads the tree's first top-level directory: in each directory the files of a
// "share" subdirectory and then "base.html" (the layout, whose blocks pages redefine) form a
// group; every other regular file is parsed into its own copy of that group; subdirectories
// other than "share" are loaded the same way, starting from an empty group. It logs
// "Parsing <path>..." for each item as it goes (share as "<dir>/share/*"). The first failure is
// returned.
lib::Result<TemplateSet> LoadTemplateSet(const FuncMap& funcs, const embed::FS& fs);

// ParseTemplateSet is LoadTemplateSet for program start-up: a failure logs the error and ends
// the process with status 2.
TemplateSet ParseTemplateSet(const FuncMap& funcs, const embed::FS& fs);

}  // namespace tmpl
