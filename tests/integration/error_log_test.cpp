// The error log: lines of failed launches, rate-limited per kind of failure with a summary of
// what was left out, reopened under its name for logrotate; the access log reopens alike; no
// time of its own under the journal.
#include "ops/error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "hosts/http/access_log.h"
#include "platform/standard_streams.h"

namespace agn {
namespace {

namespace fs = std::filesystem;

// A text ending in a newline gives no empty last line, and an unterminated tail still counts as a
// line, so the size is the number of lines a log has written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty text, so a log that was never created shows up as
// a wrong line count in the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ErrorLog, FloodOfOneKindIsCutToABurstAndSummed) {
  std::ostringstream out;
  // With a burst of 3, the ten failures logged for Opcion1 within 9 ms leave 3 written lines and 7
  // suppressed ones.
  const error_log_limits limits{.burst = 3, .window = std::chrono::milliseconds(1000)};
  // The log takes the time of each failure as an argument, so the test moves past the window by
  // adding to t0 instead of sleeping.
  const auto t0 = error_log::clock::now();
  {
    // Stamps are off, so whole lines can be compared. The block destroys the log before the output
    // is read, so the final count of six also covers anything written at destruction.
    error_log log(out, false, limits);
    // The same failure with other request fields is the same kind; another route is not.
    for (int i = 0; i < 10; ++i) {
      log.failure("Opcion1", "Error TAGnGenerDmw.GetAppVersion: X -- - PRG :p" + std::to_string(i),
                  t0 + std::chrono::milliseconds(i));
    }
    // Each kind has a burst of its own: this line is written although Opcion1 has spent its three,
    // which makes four lines in all.
    log.failure("Opcion2", "Error TAGnGenerDmw.GetAppVersion: X -- - PRG :q", t0);
    EXPECT_EQ(log.suppressed(), 7u);
    EXPECT_EQ(lines_of(out.str()).size(), 4u);
    // The window ends: the count is said, and the kind may be written again.
    log.failure("Opcion1", "Error TAGnGenerDmw.GetAppVersion: X -- - PRG :again",
                t0 + std::chrono::milliseconds(1500));
  }
  const std::vector<std::string> lines = lines_of(out.str());
  // Three from the first burst, one for Opcion2, the summary, and the line that opened the new
  // window: 3 + 1 + 1 + 1.
  ASSERT_EQ(lines.size(), 6u) << out.str();
  EXPECT_EQ(lines[0], "Opcion1: Error TAGnGenerDmw.GetAppVersion: X -- - PRG :p0");
  EXPECT_EQ(lines[2], "Opcion1: Error TAGnGenerDmw.GetAppVersion: X -- - PRG :p2");
  EXPECT_EQ(lines[3], "Opcion2: Error TAGnGenerDmw.GetAppVersion: X -- - PRG :q");
  // The summary quotes the message only up to its " -- ", the part that the ten failures have in
  // common.
  EXPECT_EQ(lines[4],
            "Opcion1: 7 similar messages suppressed: Error TAGnGenerDmw.GetAppVersion: X");
  EXPECT_EQ(lines[5], "Opcion1: Error TAGnGenerDmw.GetAppVersion: X -- - PRG :again");
}

TEST(ErrorLog, LinesAreStampedUnlessUnderTheJournalAndCannotBeForged) {
  std::ostringstream timed;
  error_log(timed, true).failure("Opcion3", "bad\r\nOpcion1: forged");
  // The local time with its offset from UTC: "[2026-12-26 12:30:05 +0100] ".
  EXPECT_TRUE(std::regex_search(timed.str(),
                                std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\] )")))
      << timed.str();
  // The carriage return and line feed are written out as the visible text \x0D and \x0A, so one
  // failure stays one line and its text cannot start another.
  EXPECT_NE(timed.str().find("] Opcion3: bad\\x0D\\x0AOpcion1: forged\n"), std::string::npos)
      << timed.str();
  EXPECT_EQ(lines_of(timed.str()).size(), 1u);

  struct stat st;
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected. The variable
  // is inherited even when standard error is later redirected, so its presence is not enough: an
  // inode one higher must give false.
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  struct row {
    const char* journal;
    bool expected;
  };
  for (const row& r : {row{own.c_str(), true}, row{other.c_str(), false}, row{nullptr, false}}) {
    if (r.journal) {
      setenv("JOURNAL_STREAM", r.journal, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(standard_error_is_journal(), r.expected) << (r.journal ? r.journal : "unset");
  }
  unsetenv("JOURNAL_STREAM");
}

TEST(ErrorLog, BothLogsReopenUnderTheirNamesAfterARename) {
  const fs::path dir = fs::temp_directory_path() / ("agn-logs-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string errors = (dir / "error.log").string();
  const std::string access = (dir / "access.log").string();
  std::ostringstream unused;
  // The window of an hour cannot end during the test, so only the reopen can bring out the summary
  // of the second failure.
  auto elog = error_log::open(errors, unused, {.burst = 1, .window = std::chrono::hours(1)});
  auto alog = access_log::open(access, unused);
  access_entry entry;
  entry.remote_address = "127.0.0.1";
  entry.request_line = "GET / HTTP/1.1";
  entry.status = 200;
  elog->failure("Opcion1", "first -- a");
  elog->failure("Opcion1", "first -- b");  // suppressed: said in the old file at the reopen
  alog->write(entry);
  // A rename leaves open descriptors on the same file, so both logs would go on writing to the
  // ".1" files until they are reopened.
  fs::rename(errors, errors + ".1");
  fs::rename(access, access + ".1");
  elog->reopen();
  alog->reopen();
  elog->failure("Opcion1", "second");
  alog->write(entry);
  elog.reset();
  alog.reset();

  const auto old_errors = lines_of(read_file(errors + ".1"));
  ASSERT_EQ(old_errors.size(), 2u);
  EXPECT_NE(old_errors[0].find("Opcion1: first -- a"), std::string::npos);
  EXPECT_NE(old_errors[1].find("1 similar messages suppressed: first"), std::string::npos);
  const auto new_errors = lines_of(read_file(errors));
  ASSERT_EQ(new_errors.size(), 1u);
  EXPECT_NE(new_errors[0].find("Opcion1: second"), std::string::npos);
  EXPECT_EQ(lines_of(read_file(access + ".1")).size(), 1u);
  EXPECT_EQ(lines_of(read_file(access)).size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agn
