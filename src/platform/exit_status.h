// How the program's process ends, as the system hands it to whoever started it (a shell, a
// service manager, a script): the three statuses every command of agngener uses.
#pragma once

namespace agn {

inline constexpr int exit_done = 0;    // what was asked is done, nothing wrong found
inline constexpr int exit_failed = 1;  // a failure or problem found: a file's version that
                                       // failed, a server that could not start or went on,
                                       // the site check's problems
inline constexpr int exit_usage = 2;   // a command-line mistake: an option, value, URL or
                                       // configuration the command cannot take as given

}  // namespace agn
