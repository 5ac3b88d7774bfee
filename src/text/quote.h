// The double-quoted form of a text for error messages: printable characters
// as they are, '"' and '\\' escaped, \a \b \f \n \r \t \v by name, other
// control characters and bytes that are not valid UTF-8 as \xNN, other
// non-printable characters as \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string Quote(std::string_view s);

}  // namespace text
