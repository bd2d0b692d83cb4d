/*
 * Turns each access entry into one text line and sends it to a borrowed output stream or to a log
 * file the object owns. Writing and reopening share one mutex, so lines from different threads do
 * not mix and the stream is not switched in the middle of a line.
 */
#include "hosts/http/access_log.h"

#include <cstdio>
#include <stdexcept>

#include "platform/clock.h"
#include "text/date_names.h"
#include "text/escaping.h"

namespace agn {

namespace {

void append_log_quoted(std::string& out, const std::string& text) {
  out += '"';
  if (text.empty()) out += '-';
  // Taken as unsigned, bytes from 0x80 up reach the hex escape instead of comparing as negative.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string combined_log_line(const access_entry& entry) {
  // A time that cannot be converted falls back to a default calendar, so the request still gets
  // its line.
  const local_calendar local = local_calendar_of(entry.when).value_or(local_calendar{});
  const std::tm& tm = local.time;
  char time_field[48];
  std::snprintf(time_field, sizeof time_field, "[%02d/%s/%04d:%02d:%02d:%02d %s]", tm.tm_mday,
                month_abbreviations[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                utc_offset_text(local.utc_offset_seconds).c_str());

  std::string line;
  line.reserve(128 + entry.request_line.size() + entry.user_agent.size());
  line += entry.remote_address.empty() ? "-" : entry.remote_address;
  line += " - - ";
  line += time_field;
  line += ' ';
  append_log_quoted(line, entry.request_line);
  line += ' ';
  line += std::to_string(entry.status);
  line += ' ';
  line += entry.body_bytes == 0 ? "-" : std::to_string(entry.body_bytes);
  line += ' ';
  append_log_quoted(line, entry.referer);
  line += ' ';
  append_log_quoted(line, entry.user_agent);
  line += '\n';
  return line;
}

std::unique_ptr<access_log> access_log::open(const std::string& destination,
                                             std::ostream& standard_output) {
  if (destination == "-") return std::make_unique<access_log>(standard_output);
  auto file = std::make_unique<log_file>(destination, "access log");
  // The log points at the stream inside the file object; moving the owning pointer next does not
  // move that object, so the pointer stays valid.
  auto log = std::make_unique<access_log>(file->stream());
  log->file_ = std::move(file);
  return log;
}

void access_log::reopen() {
  std::lock_guard lock(mutex_);
  // The stream is fetched again because reopening may have replaced it; on failure the old one
  // stays in use.
  if (file_ && file_->reopen()) out_ = &file_->stream();
}

void access_log::write(const access_entry& entry) {
  const std::string line = combined_log_line(entry);
  std::lock_guard lock(mutex_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

}  // namespace agn
