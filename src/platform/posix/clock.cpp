// Local time and date formats on POSIX hosts: the TZ rules of the C library and strftime
// patterns that stand in for the regional settings.
#include "platform/clock.h"

#include <string_view>

namespace agn {
namespace {

// strftime returns 0 both for "too small" and for an empty result; a trailing blank keeps
// every successful result non-empty, and is taken off again. The pattern and the text are
// written on the stack: a date stamp formats two of them per request.
std::string format_tm(const std::string& pattern, const std::tm& tm) {
  char padded_buffer[128];
  std::string padded_heap;
  const char* padded = padded_buffer;
  if (pattern.size() + 2 <= sizeof padded_buffer) {
    pattern.copy(padded_buffer, pattern.size());
    padded_buffer[pattern.size()] = ' ';
    padded_buffer[pattern.size() + 1] = '\0';
  } else {
    padded_heap = pattern + ' ';
    padded = padded_heap.c_str();
  }
  char text[256];
  if (const std::size_t n = std::strftime(text, sizeof text, padded, &tm); n > 0) {
    return std::string(text, n - 1);
  }
  // Longer than any regional format: grow on the heap.
  std::string out(2 * sizeof text, '\0');
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), padded, &tm);
    if (n > 0) {
      out.resize(n - 1);
      return out;
    }
    if (out.size() >= 65536) return std::string();
    out.resize(out.size() * 2);
  }
}

// Whether strftime's text for pattern depends on the pattern and the fields of the time alone.
// The program never changes its locale, so the C locale's names and formats stand; the zone's
// name and offset are fields of the time. Only "%s" (seconds since 1970) reads the zone in
// force instead, through mktime.
bool fields_decide(const std::string& pattern) {
  for (std::size_t i = pattern.find('%'); i != std::string::npos; i = pattern.find('%', i)) {
    ++i;
    while (i < pattern.size() &&
           std::string_view("_-0^#EO0123456789").find(pattern[i]) != std::string_view::npos)
      ++i;
    if (i < pattern.size() && pattern[i] == 's') return false;
    if (i < pattern.size()) ++i;  // the conversion, "%%" included
  }
  return true;
}

// A thread's last text of one format: the date stamp asks for the same file time in the same
// two patterns request after request, and a text kept costs a comparison instead of a strftime.
struct kept_text {
  bool valid = false;
  std::string pattern;
  std::tm time{};
  std::string zone;  // the text tm_zone pointed at
  std::string text;

  bool holds(const std::string& asked, const std::tm& tm) const {
    const std::tm& k = time;
    return valid && tm.tm_sec == k.tm_sec && tm.tm_min == k.tm_min && tm.tm_hour == k.tm_hour &&
           tm.tm_mday == k.tm_mday && tm.tm_mon == k.tm_mon && tm.tm_year == k.tm_year &&
           tm.tm_wday == k.tm_wday && tm.tm_yday == k.tm_yday && tm.tm_isdst == k.tm_isdst &&
           tm.tm_gmtoff == k.tm_gmtoff && zone == std::string_view(tm.tm_zone ? tm.tm_zone : "") &&
           asked == pattern;
  }
};

std::string format_kept(kept_text& kept, const std::string& pattern, const std::tm& tm) {
  if (kept.holds(pattern, tm)) return kept.text;
  std::string text = format_tm(pattern, tm);
  kept.valid = false;
  if (fields_decide(pattern)) {
    kept.pattern = pattern;
    kept.time = tm;
    kept.zone = tm.tm_zone ? tm.tm_zone : "";
    kept.text = text;
    kept.valid = true;
  }
  return text;
}

}  // namespace

std::optional<std::tm> local_time_of(std::time_t when) {
  const auto local = local_calendar_of(when);
  if (!local) return std::nullopt;
  return local->time;
}

std::optional<std::tm> utc_calendar_of(std::time_t when) {
  std::tm tm{};
  if (gmtime_r(&when, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<local_calendar> local_calendar_of(std::time_t when) {
  local_calendar local;
  if (localtime_r(&when, &local.time) == nullptr) return std::nullopt;
  local.utc_offset_seconds = local.time.tm_gmtoff;
  return local;
}

std::string short_date_text(const std::tm& local, const std::string& pattern) {
  thread_local kept_text kept;
  return format_kept(kept, pattern, local);
}

std::string long_time_text(const std::tm& local, const std::string& pattern) {
  thread_local kept_text kept;
  return format_kept(kept, pattern, local);
}

}  // namespace agn
