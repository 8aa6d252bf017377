// A text as the application shows an unexpected peer's value inside an error
// message: in double quotes, with a backslash, a double quote and the
// characters that do not print escaped (\r \n \t \0, any other as \u{hex};
// a byte that is not UTF-8 as \x{hex}). Used by the Marrow codec ("unknown
// RESP tag") and the SCRAM client ("malformed server-first").
#pragma once

#include <string>
#include <string_view>

namespace halden::app {

std::string debug_quoted(std::string_view text);

}  // namespace halden::app
