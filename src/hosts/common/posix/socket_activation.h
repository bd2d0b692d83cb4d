// systemd's socket activation as sd_listen_fds(3) describes it: a started service finds its
// listening sockets from file descriptor 3 on, when LISTEN_PID names this process and
// LISTEN_FDS counts them.
#pragma once

namespace agn {

// The first inherited listening socket (descriptor 3), or -1 when there is none. The two
// variables are removed, so that a child process does not take the sockets for its own, and
// the descriptor is marked close-on-exec.
int inherited_listen_socket();

}  // namespace agn
