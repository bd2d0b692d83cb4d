/*
 * Writes failure lines to a stream and holds back repeats of the same kind within a time window.
 * Each failure first closes the windows that have run out, then finds or creates its kind in a
 * map, and is either written or counted. Closing a window writes its suppressed count, if there is
 * one, and drops the entry. No timer runs here: a summary waits for the next failure, a flush, a
 * reopen or the destructor. One mutex guards the map, the total and the stream, and the private
 * helpers expect the caller to hold it.
 */
#include "ops/error_log.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/standard_streams.h"
#include "text/date_names.h"
#include "text/escaping.h"

namespace agn {

namespace {

// The failure's own message: what stands before the request's fields (" -- "), so that the
// same failure with other parameters counts as similar.
std::string_view kind_of(std::string_view message) {
  const std::size_t fields = message.find(" -- ");
  return fields == std::string_view::npos ? message : message.substr(0, fields);
}

// Control bytes escaped as \xHH, so that request text cannot start a line of its own.
void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    // The backslash is escaped too, so that a literal "\x0A" in a message can be told from an
    // escaped line feed. Bytes from 0x80 up pass through, which keeps UTF-8 text readable.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      append_hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// "[YYYY-MM-DD HH:MM:SS +HHMM] " in local time.
std::string log_time_now() {
  // If the local time cannot be worked out, a default calendar stands in, so the failure is still
  // written.
  const local_calendar local = local_calendar_of(std::time(nullptr)).value_or(local_calendar{});
  const std::tm& tm = local.time;
  char text[48];
  std::snprintf(text, sizeof text, "[%04d-%02d-%02d %02d:%02d:%02d %s] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                utc_offset_text(local.utc_offset_seconds).c_str());
  return text;
}

}  // namespace

error_log::error_log(std::ostream& out, bool with_time, error_log_limits limits)
    : out_(&out), with_time_(with_time), limits_(limits) {}

// The members are destroyed after this body, so an owned file is still open for the last
// summaries. A stream passed in by the caller must outlive the log.
error_log::~error_log() {
  std::lock_guard lock(mutex_);
  flush_expired(clock::now(), true);
}

std::unique_ptr<error_log> error_log::open(const std::string& destination,
                                           std::ostream& standard_error, error_log_limits limits) {
  if (destination.empty() || destination == "-") {
    return std::make_unique<error_log>(standard_error, !standard_error_is_journal(), limits);
  }
  auto file = std::make_unique<log_file>(destination, "error log");
  auto log = std::make_unique<error_log>(file->stream(), true, limits);
  // The log already points at the file's stream; moving the unique_ptr changes the owner but not
  // the file object's address, so that pointer stays good.
  log->file_ = std::move(file);
  return log;
}

void error_log::failure(std::string_view route, std::string_view message, clock::time_point now) {
  std::lock_guard lock(mutex_);
  flush_expired(now, false);
  // The line feed separates route from message, and flush_expired splits at the first one, so a
  // route must not contain it.
  const std::string key = std::string(route) + '\n' + std::string(kind_of(message));
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    // A full map is emptied, which bounds its memory under many different messages. The cost is
    // that each kind's window ends early and its burst starts again.
    if (kinds_.size() >= limits_.max_kinds) flush_expired(now, true);
    it = kinds_.emplace(key, kind{now, 0, 0}).first;
  }
  kind& k = it->second;
  // With a burst of 10, 13 failures of one kind in a window give 10 lines, and the summary later
  // says 3.
  if (k.written >= limits_.burst) {
    ++k.suppressed;
    ++suppressed_total_;
    return;
  }
  ++k.written;
  write_line(route, message);
}

void error_log::write_line(std::string_view route, std::string_view text) {
  // The line is built whole and written in one call, then flushed so that it does not wait in the
  // stream's buffer. The closing line feed is added after escaping, so it is the one real line
  // break.
  std::string line = with_time_ ? log_time_now() : std::string();
  append_escaped(line, route.empty() ? std::string_view("-") : route);
  line += ": ";
  append_escaped(line, text);
  line += '\n';
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

// Ends the windows that are over (every window with all): their suppressed counts are said,
// and the kinds forgotten.
void error_log::flush_expired(clock::time_point now, bool all) {
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    kind& k = it->second;
    if (!all && now - k.window_start < limits_.window) {
      ++it;
      continue;
    }
    if (k.suppressed > 0) {
      // key is a view into the map's entry, so the summary has to be written before the erase
      // below.
      const std::string_view key = it->first;
      const std::size_t split = key.find('\n');
      write_line(key.substr(0, split),
                 std::to_string(k.suppressed) +
                     " similar messages suppressed: " + std::string(key.substr(split + 1)));
    }
    it = kinds_.erase(it);
  }
}

void error_log::flush() {
  std::lock_guard lock(mutex_);
  flush_expired(clock::now(), true);
}

void error_log::reopen() {
  std::lock_guard lock(mutex_);
  flush_expired(clock::now(), true);
  // out_ moves to the new stream when the reopen succeeds; otherwise it keeps its present value. A
  // log without a file of its own leaves out_ alone.
  if (file_ && file_->reopen()) out_ = &file_->stream();
}

std::uint64_t error_log::suppressed() const {
  std::lock_guard lock(mutex_);
  // Counts from construction on; writing the summaries does not reset it.
  return suppressed_total_;
}

}  // namespace agn
