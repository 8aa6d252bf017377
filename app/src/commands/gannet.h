// commands::gannet: finding and running the external Gannet compiler, which
// turns the source of a stored procedure into portable bytecode.
//
// Finding it (`resolve`, consulted afresh at every call):
//   1. An explicit path that is not empty is the answer when it exists, and
//      nothing otherwise; no other place is searched.
//   2. Else the first that exists of: "/usr/local/bin/gannet",
//      "/opt/homebrew/bin/gannet", "/usr/bin/gannet"; then, when HOME is set,
//      valid UTF-8 and absolute, HOME + "/go/bin/gannet", HOME +
//      "/source/gannet/gannet", HOME + "/.local/bin/gannet"; then, when PATH is
//      set and valid UTF-8, each of its absolute entries joined with "gannet".
//      Empty and relative entries of PATH (and a relative HOME) are skipped:
//      a compiler is never taken from the working directory.
//   "Exists" is what stat(2) says, following symbolic links; whether the file
//   may be run is left to the attempt.
//
// Running it (`gannet_compile`):
//   A private directory "halden_sp_XXXXXX" (mkdtemp, mode 0700) in the
//   temporary directory (TMPDIR, else /tmp) holds the source
//   "halden_sp_<N>.gannet" (created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600)
//   and the output "halden_sp_<N>.gannetc", N being the wall clock in
//   nanoseconds since 1970. The compiler runs as
//     <path> build --portable <source> <output>
//   with standard input from /dev/null, standard output and error captured
//   (drained together, so a chatty compiler never blocks on a full pipe), the
//   application's environment and working directory, and no time-out. The
//   directory and everything in it is removed afterwards, whatever happened.
//
// Error texts of `gannet_compile`:
//   "gannet compiler not found — build it (`cd ~/source/gannet && go build -o gannet .`) and set its path"
//   "write temp source: <system text>"        the directory or the source could not be made
//   "failed to run gannet: <system text>"     the compiler could not be started or waited for
//   <its error output, else its standard output>, invalid UTF-8 as U+FFFD,
//   trimmed of white space                    it exited unsuccessfully (or by a signal)
//   "read compiled bytecode: <system text>"   it succeeded but the output cannot be read
#pragma once

#include <optional>
#include <string>

namespace halden::app::commands::gannet {

// The compiler's path, or none.
std::optional<std::string> resolve(const std::optional<std::string>& explicit_path);

}  // namespace halden::app::commands::gannet
