/*
 * Checks how a moment, or a file's modification time, becomes a text stamp: a date pattern and a
 * time pattern applied to local time and joined by an underscore, with blanks turned into
 * underscores. TZ belongs to the whole process, so the tests set a zone before they format and the
 * fixture puts the old one back afterwards. A failure's message stands in the same column as a
 * normal result, which lets one table hold both. The last test takes the longer way, from a file
 * planted on a fixture site through the module's GetFileDate.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "config/site_config.h"
#include "framework/errors.h"
#include "module_access.h"
#include "site_fixture.h"

namespace agn {
namespace {

// Sets TZ for one test and puts the process's zone back afterwards.
class date_stamp_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because a later setenv or unsetenv may invalidate the pointer that
    // getenv returns.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone, and localtime_r need not read TZ again, so
    // restoring the variable alone could leave the last case's zone in force.
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which TearDown must tell apart from a TZ set to an empty
  // string.
  std::optional<std::string> saved_tz_;
};

const std::string short_date = "%d/%m/%Y";
const std::string long_time = "%H:%M:%S";

// Sixty copies of the eight-character date pattern give 480 characters of pattern and 600 of text.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct stamp_case {
  const char* what;
  const char* tz;
  std::time_t when;
  std::string short_date, long_time;
  std::string expected;  // or the failure's message
};

TEST_F(date_stamp_test, formats_a_dos_time_in_local_time) {
  // A DOS time counts seconds in steps of two, so 09:05:07 prints as 09:05:06. When the rounded
  // time is midnight the stamp is the date alone, without underscore or time. POSIX zone signs run
  // backwards: XST+5 is five hours west, so 03:00 UTC is 22:00 the day before. The year range of
  // 1980 to 2107 is tested on the local year, so 00:30 UTC on the first day of 1980 fails one hour
  // west.
  const stamp_case cases[] = {
      {"odd seconds round down", "UTC0", testing::utc_time(2026, 12, 19, 9, 5, 7), short_date,
       long_time, "19/12/2026_09:05:06"},
      {"even seconds stay", "UTC0", testing::utc_time(2026, 12, 19, 9, 5, 58), short_date,
       long_time, "19/12/2026_09:05:58"},
      {"00:00:01 is midnight in a DOS time", "UTC0", testing::utc_time(2026, 12, 19, 0, 0, 1),
       short_date, long_time, "19/12/2026"},
      {"midnight exactly", "UTC0", testing::utc_time(2026, 12, 19, 0, 0, 0), short_date, long_time,
       "19/12/2026"},
      {"two seconds past midnight", "UTC0", testing::utc_time(2026, 12, 19, 0, 0, 2), short_date,
       long_time, "19/12/2026_00:00:02"},
      {"a zone west shifts the day back", "XST+5", testing::utc_time(2026, 12, 19, 3, 0, 0),
       short_date, long_time, "18/12/2026_22:00:00"},
      {"a zone east reaches local midnight", "XST-3", testing::utc_time(2026, 12, 18, 21, 0, 1),
       short_date, long_time, "19/12/2026"},
      {"summer time counts", "CET-1CEST,M3.5.0,M10.5.0/3", testing::utc_time(2026, 7, 1, 22, 30, 0),
       short_date, long_time, "02/07/2026_00:30:00"},
      {"patterns with blanks", "UTC0", testing::utc_time(2026, 12, 19, 9, 5, 7), "%d %b %Y",
       "%I:%M:%S %p", "19_Dec_2026_09:05:06_AM"},
      // The formats' edges: nothing at all, a pattern longer than the formatter's own buffer
      // and a text longer than its own buffer, each written whole.
      {"empty patterns", "UTC0", testing::utc_time(2026, 12, 19, 9, 5, 7), "", "", "_"},
      {"a long pattern", "UTC0", testing::utc_time(2026, 12, 19, 9, 5, 7),
       std::string(200, '-') + "%Y", "%H", std::string(200, '-') + "2026_09"},
      {"a long text", "UTC0", testing::utc_time(2026, 12, 19, 9, 5, 7), repeated("%d/%m/%Y", 60),
       long_time, repeated("19/12/2026", 60) + "_09:05:06"},
      {"first DOS year", "UTC0", testing::utc_time(1980, 1, 1, 0, 0, 0), short_date, long_time,
       "01/01/1980"},
      {"last DOS year", "UTC0", testing::utc_time(2107, 12, 31, 23, 59, 59), short_date, long_time,
       "31/12/2107_23:59:58"},
      {"before 1980", "UTC0", testing::utc_time(1979, 12, 31, 23, 59, 59), short_date, long_time,
       "Invalid argument to date encode"},
      {"1980 in UTC, 1979 in local time", "XST+1", testing::utc_time(1980, 1, 1, 0, 30, 0),
       short_date, long_time, "Invalid argument to date encode"},
      {"after 2107", "UTC0", testing::utc_time(2108, 1, 1, 0, 0, 0), short_date, long_time,
       "Invalid argument to date encode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_zone(c.tz);
    std::string got;
    // Only the project's error type is turned into text; another exception leaves the loop and
    // fails the test.
    try {
      got = format_date_stamp(c.when, c.short_date, c.long_time);
    } catch (const error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Stamps asked one after another, each differing from the one before in one thing only: a text
// kept from an earlier stamp must never stand in for a different one.
TEST_F(date_stamp_test, each_stamp_is_its_own_in_a_run_of_near_copies) {
  // An even second, so the two-second rounding changes nothing in the steps below.
  const std::time_t when = testing::utc_time(2026, 12, 19, 9, 5, 6);
  // The order matters, since each row is compared with what the row before may have left behind.
  // XST-1 is one hour east, so when - 3600 gives the same local 09:05:06 and only the offset tells
  // the two stamps apart; when - 3598 is then two seconds later.
  const stamp_case steps[] = {
      {"first", "UTC0", when, short_date, "%H:%M:%S %Z", "19/12/2026_09:05:06_UTC"},
      {"again", "UTC0", when, short_date, "%H:%M:%S %Z", "19/12/2026_09:05:06_UTC"},
      {"the zone's name alone differs", "XST0", when, short_date, "%H:%M:%S %Z",
       "19/12/2026_09:05:06_XST"},
      {"the offset alone differs", "XST0", when, short_date, "%H:%M:%S %z",
       "19/12/2026_09:05:06_+0000"},
      {"the same local fields at another offset", "XST-1", when - 3600, short_date, "%H:%M:%S %z",
       "19/12/2026_09:05:06_+0100"},
      {"the date's pattern alone differs", "XST-1", when - 3600, "%Y-%m-%d", "%H:%M:%S %z",
       "2026-12-19_09:05:06_+0100"},
      {"two seconds on", "XST-1", when - 3598, "%Y-%m-%d", "%H:%M:%S %z",
       "2026-12-19_09:05:08_+0100"},
      {"a day on", "XST-1", when - 3598 + 86400, "%Y-%m-%d", "%H:%M:%S %z",
       "2026-12-20_09:05:08_+0100"},
      {"seconds since 1970", "UTC0", when, "%s", "%H", "1797671106_09"},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.what);
    use_zone(c.tz);
    EXPECT_EQ(format_date_stamp(c.when, c.short_date, c.long_time), c.expected);
  }
}

TEST_F(date_stamp_test, file_date_of_files_on_the_site) {
  use_zone("UTC0");
  testing::site_fixture site;
  site.add_plain("c/Sitios/Rh/controles/Nomina.xqpe", "x");
  // The odd second makes the expected 06 show that a file's time gets the same rounding.
  site.set_mtime("c/Sitios/Rh/controles/Nomina.xqpe", testing::utc_time(2026, 12, 19, 9, 5, 7));
  host_environment env = site.environment();
  // These patterns differ from the ones used above, so the result shows that GetFileDate takes
  // them from the environment.
  env.short_date = "%Y-%m-%d";
  env.long_time = "%H.%M.%S %Z";
  TAGnGenerDmw module(env);
  // A missing file and a directory both end in the date error that an out-of-range year gives.
  const struct {
    const char* what;
    std::string path, expected;
  } cases[] = {
      {"file, host patterns", "C:\\Sitios\\Rh\\controles\\Nomina.xqpe", "2026-12-19_09.05.06_UTC"},
      {"file in another letter case", "c:\\sitios\\rh/CONTROLES\\nomina.XQPE",
       "2026-12-19_09.05.06_UTC"},
      {"missing file", "C:\\Sitios\\Rh\\controles\\Nada.xqpe", "Invalid argument to date encode"},
      {"directory", "C:\\Sitios\\Rh\\controles", "Invalid argument to date encode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    try {
      got = TAGnGenerDmw_test_access::GetFileDate(module, c.path);
    } catch (const error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace agn
