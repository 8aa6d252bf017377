// The operating system's description of an error number, as the application
// shows it after a short context ("read /a/b: No such file or directory (os
// error 2)"): the same form as the engine's I/O errors.
#pragma once

#include <string>

#include "base/error.h"

namespace halden::app {

inline std::string os_text(int errno_value) {
  std::string text = Error::Io(errno_value).to_string();
  constexpr std::string_view kPrefix = "io error: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

}  // namespace halden::app
