// Local time and date formats on POSIX hosts: the TZ rules of the C library and strftime
// patterns that stand in for the regional settings.
#include "platform/clock.h"

namespace agn {
namespace {

std::string format_tm(const std::string& pattern, const std::tm& tm) {
  // strftime returns 0 both for "too small" and for an empty result; a trailing blank keeps
  // every successful result non-empty, and is taken off again.
  const std::string padded = pattern + ' ';
  std::string out(64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), padded.c_str(), &tm);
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
