// Static files from an embedded tree.
#pragma once

#include <string_view>

#include "lib/embed/fs.hpp"
#include "lib/webutil/http.hpp"

namespace webutil {

// FileServer serves GET and HEAD requests from fs: the request path "/static/custom.css" reads
// the file "static/custom.css". A directory path ending in a slash answers an HTML listing of
// its entries (directories with a trailing slash); a directory without the slash is redirected
// (301) to it. A missing file answers 404 "404 page not found". fs must outlive the handler.
Handler FileServer(const embed::FS& fs);

// ContentTypeByExtension returns the content type of a file name by its extension ("text/css;
// charset=utf-8" for .css), or the empty text for an unknown one (the writer then sniffs).
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace webutil
