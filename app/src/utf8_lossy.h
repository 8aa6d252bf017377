// Bytes from outside (a server's reply, a program's output) as text: valid
// UTF-8 is kept as it is, and every invalid sequence becomes U+FFFD.
//
// Each replacement covers one maximal subpart of an ill-formed sequence (the
// longest prefix that could have begun a valid sequence, or one byte), the
// practice Unicode recommends: "\xE2\x82" cut short is one U+FFFD, "\xFF\xFE"
// is two.
#pragma once

#include <string>
#include <string_view>

namespace halden::app {

std::string utf8_lossy(std::string_view bytes);
// The same, in place; costs one scan when the text is already valid.
void make_utf8_lossy(std::string& bytes);

}  // namespace halden::app
