// Escaping text for HTML, in one place for the pages written by hand (redirects, directory
// listings) and for the values the template engine writes.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// HTMLEscape replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;, for text and quoted attributes
// of pages that are written by hand rather than by templates; every other byte stays.
std::string HTMLEscape(std::string_view s);

// HTMLEscapeValue escapes as HTMLEscape does and also writes + as &#43;, and NUL and every byte
// that starts no valid UTF-8 sequence as U+FFFD: the template engine's escaper of values in
// element text and attributes.
std::string HTMLEscapeValue(std::string_view s);

}  // namespace lib
