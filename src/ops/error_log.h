// The error log: one line per launch that ended on a failure page, with its route and the
// failure's message, to standard error or a file. Under a flood each kind of failure (its
// route and the message before the request's fields) is written at most `burst` times a
// window; the rest are counted and said in one line, "N similar messages suppressed".
//
//   [2026-12-24 14:55:01 +0000] /Opcion1: Error TAGnGenerDmw.GetAppVersion: ... -- - PRG :...
//
// Under systemd's journal (JOURNAL_STREAM names standard error) lines carry no time of their
// own: the journal records when each arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "hosts/common/log_file.h"

namespace agn {

struct error_log_limits {
  std::size_t burst = 10;  // lines of one kind per window
  std::chrono::milliseconds window{10'000};
  std::size_t max_kinds = 1024;  // kinds remembered at once
};

class error_log {
 public:
  using clock = std::chrono::steady_clock;

  // Writes to out; each line starts with its time when with_time (not under the journal).
  error_log(std::ostream& out, bool with_time, error_log_limits limits = {});
  ~error_log();
  error_log(const error_log&) = delete;
  error_log& operator=(const error_log&) = delete;

  // "" or "-" for standard_error (each line with its time unless standard error is the journal's
  // stream), otherwise a file opened for appending; throws std::runtime_error.
  static std::unique_ptr<error_log> open(const std::string& destination,
                                         std::ostream& standard_error,
                                         error_log_limits limits = {});

  void failure(std::string_view route, std::string_view message,
               clock::time_point now = clock::now());

  // Opens the file again under its name (after logrotate moved it); the suppressed counts
  // are written first, to the old file. Nothing for standard error.
  void reopen();
  // Writes out every summary still waiting.
  void flush();

  // Lines suppressed since the start.
  std::uint64_t suppressed() const;

 private:
  struct kind {
    clock::time_point window_start;
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };
  void write_line(std::string_view route, std::string_view text);
  void flush_expired(clock::time_point now, bool all);

  std::unique_ptr<log_file> file_;  // none for standard error
  std::ostream* out_;
  bool with_time_;
  error_log_limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, kind, std::less<>> kinds_;
  std::uint64_t suppressed_total_ = 0;
};

}  // namespace agn
