// A log's file: opened for appending under its name, and opened again under that name once
// logrotate has moved it away. Its log holds the lock around every use.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace agn {

class log_file {
 public:
  // Throws std::runtime_error "cannot open the <what> "<name>"" (what: "access log", ...).
  log_file(std::string name, std::string_view what);

  std::ostream& stream() { return *file_; }

  // Opens the name again; false, with the old file kept, when it cannot be opened, so that
  // lines keep going somewhere rather than being lost.
  bool reopen();

 private:
  std::string name_;
  std::unique_ptr<std::ofstream> file_;
};

}  // namespace agn
