// Local time and date formats on POSIX hosts: the TZ rules of the C library and strftime
// patterns that stand in for the regional settings.
#include "platform/clock.h"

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

}  // namespace

std::optional<std::tm> local_time_of(std::time_t when) {
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::string short_date_text(const std::tm& local, const std::string& pattern) {
  return format_tm(pattern, local);
}

std::string long_time_text(const std::tm& local, const std::string& pattern) {
  return format_tm(pattern, local);
}

}  // namespace agn
