// The server's access log, one line per answered request in the Combined Log Format:
//   host - - [day/Mon/year:HH:MM:SS +zzzz] "request line" status bytes "referer" "user agent"
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "hosts/common/log_file.h"

namespace agn {

struct access_entry {
  std::string remote_address;  // without port; IPv6 without brackets
  std::time_t when = 0;
  std::string request_line;  // "GET /x?y HTTP/1.1"; empty when the request never got that far
  int status = 0;
  std::size_t body_bytes = 0;  // body bytes sent ("-" in the log when none)
  std::string referer;         // empty when absent
  std::string user_agent;      // empty when absent
};

// One log line, ending in "\n". Quotes, backslashes and bytes outside printable ASCII in the
// quoted fields are escaped (\" \\ \xHH), so a client cannot forge lines.
std::string combined_log_line(const access_entry& entry);

// Writes lines from many threads; each line is flushed as it is written.
class access_log {
 public:
  explicit access_log(std::ostream& out) : out_(&out) {}

  // "-" for standard_output, otherwise a file opened for appending; throws std::runtime_error.
  static std::unique_ptr<access_log> open(const std::string& destination,
                                          std::ostream& standard_output);

  void write(const access_entry& entry);

  // Opens the file again under its name, for logrotate (SIGHUP); nothing for standard output.
  // When the name cannot be opened, lines keep going to the old file.
  void reopen();

 private:
  std::unique_ptr<log_file> file_;  // none for standard output
  std::ostream* out_;
  std::mutex mutex_;
};

}  // namespace agn
