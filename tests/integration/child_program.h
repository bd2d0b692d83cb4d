// The built agngener program in a child process, its standard output and error on pipes, for
// the tests that drive the real servers. A setup given to the constructor runs in the child
// just before the program starts (an environment of its own, a mount namespace); a setup
// that cannot be done says so on the first line of standard output and exits 77. Standard
// error goes to a pipe only when asked for: a pipe that nobody reads would stop a program that
// logs much there.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agn::testing {

class child_program {
 public:
  enum class error_stream { inherited, piped };

  // args begins with the program's name (argv[0]).
  explicit child_program(std::vector<std::string> args, error_stream err = error_stream::piped,
                         const std::function<void()>& setup = nullptr) {
    const bool pipe_err = err == error_stream::piped;
    int out_pipe[2], err_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || (pipe_err && pipe(err_pipe) != 0)) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      if (pipe_err) dup2(err_pipe[1], STDERR_FILENO);
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        if (fd >= 0) close(fd);
      }
      if (setup) setup();
      execv(AGN_BINARY_DIR "/agngener", argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    out_ = fdopen(out_pipe[0], "r");
    if (pipe_err) {
      close(err_pipe[1]);
      err_ = fdopen(err_pipe[0], "r");
    }
  }
  ~child_program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
    if (err_) fclose(err_);
  }
  child_program(const child_program&) = delete;
  child_program& operator=(const child_program&) = delete;

  // The next line of standard output (or error), with its line end; empty at the end.
  std::string out_line() { return line_of(out_); }
  std::string err_line() { return line_of(err_); }

  // The port that the pattern's first group finds on the next line of standard output; 0
  // when it finds none.
  std::uint16_t port_on_line(const std::string& pattern) { return port_in(out_line(), pattern); }

  static std::uint16_t port_in(const std::string& line, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(pattern))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }

  // SIGTERM, then its exit status (-1 for a signal).
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGTERM, then its exit status, or -1 when it is still there after limit.
  int stop_within(std::chrono::milliseconds limit) {
    kill(pid_, SIGTERM);
    return exit_within(limit);
  }
  int exit_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  static std::string line_of(FILE* from) {
    char text[512] = {};
    return from && fgets(text, sizeof text, from) ? std::string(text) : std::string();
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

}  // namespace agn::testing
