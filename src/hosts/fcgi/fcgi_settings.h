// What the FastCGI responder is told: where it listens, its threads and its hook.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "shell/application.h"

namespace agn {

struct fcgi_settings {
  // "HOST:PORT", "[V6]:PORT" or "unix:PATH"; empty: the listening socket inherited on
  // standard input (FCGI_LISTENSOCK_FILENO), as spawn-fcgi and mod_fcgid start programs.
  std::string listen;
  unsigned threads = 64;
  int backlog = 1024;
  // Called on the serving thread after each answer is written, with the module's answer and
  // the time from the request's parameters read to its answer written; none when empty.
  std::function<void(const http_answer&, std::chrono::nanoseconds)> on_answer;
  // How long stop() waits for the requests already begun; a request still held then (a hung
  // file read) has its connection closed.
  std::chrono::milliseconds drain_timeout{10'000};
};

}  // namespace agn
