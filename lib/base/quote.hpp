// Quote: text in double quotes with backslash escapes, for error messages and usage texts that
// show a value as the user typed it ("parsing \"x\": invalid syntax").
#pragma once

#include <string>
#include <string_view>

namespace lib {

// Quote returns s in double quotes. Quotes and backslashes get a backslash; control characters
// become \n, \t, ... or \xNN; bytes that are not UTF-8 become \xNN; other UTF-8 stays as it is.
std::string Quote(std::string_view s);

}  // namespace lib
