// A file system whose identity cannot see a change of a file's bytes gets them digested at a
// bound: a change that keeps size and times shows within it. /proc stands for such a file
// system here: a thread's name file keeps its size (0), inode and times while what it holds
// changes, as a same-size copy with its times kept does on an SFTP share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/file_system_kind.h"

namespace agn {
namespace {

TEST(FileSystemKind, TellsWhetherAnIdentitySeesEveryChange) {
  const struct {
    std::string path;
    content_sight sight;
  } cases[] = {
      {std::filesystem::temp_directory_path().string(), content_sight::every_change},
      {"/dev/shm", content_sight::every_change},
      {"/proc/self", content_sight::by_reading},  // no kind the module knows: read
      {"/no/such/folder", content_sight::by_reading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!std::filesystem::exists(c.path) && c.path != "/no/such/folder") continue;
    EXPECT_EQ(file_system_kind_of(c.path).sight, c.sight);
  }
}

TEST(FileSystemKind, ALocalFileIsNotRead) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("agn-kind-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.ini") << "[x]\n";
  file_system files;
  files.map_drive('T', dir);
  const auto identity = files.identity("T:\\a.ini");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->content, 0u);
  std::filesystem::remove_all(dir);
}

TEST(FileSystemKind, ASameSizeChangeWithTimesKeptShowsWithinTheBound) {
  // The thread's own name file: written and looked at by that thread alone. Its times are the
  // inode's, which the kernel may make anew (a few ms later) when it drops and remakes it on a
  // loaded machine; a round in which that happened says nothing, and is made again.
  std::thread([] {
    const auto set_name = [](const char* name) { std::ofstream("/proc/thread-self/comm") << name; };
    file_system files;
    files.map_drive('P', "/proc/thread-self");
    std::optional<file_identity> before;
    std::optional<file_identity> now;
    for (int round = 0; round < 5 && (!now || now->mtime_ns != before->mtime_ns); ++round) {
      set_name(round % 2 == 0 ? "agn-before" : "agn-again!");
      before = files.identity("P:\\comm");
      ASSERT_TRUE(before);
      EXPECT_NE(before->content, 0u);
      set_name(round % 2 == 0 ? "agn-after!" : "agn-later.");  // as long, with the same times
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::nanoseconds(content_check_interval_ns) +
                            std::chrono::seconds(2);  // slack for a loaded machine
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = files.identity("P:\\comm");
        ASSERT_TRUE(now);
      } while (*now == *before && std::chrono::steady_clock::now() < deadline);
    }
    EXPECT_NE(*now, *before);
    EXPECT_EQ(now->size, before->size);
    EXPECT_EQ(now->mtime_ns, before->mtime_ns);
  }).join();
}

}  // namespace
}  // namespace agn
