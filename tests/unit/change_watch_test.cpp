// Looks answered from the change notices: a look repeated while nothing changed costs no system
// call, and every kind of change made before a look shows in it, as a plain stat shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix/change_watch.h"
#include "site_fixture.h"
#include "unnoticed_writes.h"

namespace agn {
namespace {

namespace fs = std::filesystem;
using testing::site_fixture;

std::uint64_t answered() {
  return posix::change_watch::for_this_thread()->counters().answered;
}

std::uint64_t watches_added() {
  return posix::change_watch::for_this_thread()->counters().watches_added;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ChangeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs st;
    ASSERT_EQ(statfs(site_.root().c_str(), &st), 0);
    // The notices cover local disks; a temporary folder elsewhere (an overlay, a share) is
    // looked at afresh every time, which the last test checks.
    if (st.f_type != 0xEF53 && st.f_type != 0x01021994 && st.f_type != 0x58465342 &&
        st.f_type != 0x9123683E)
      GTEST_SKIP() << "the temporary folder is not on a local disk file system";
    ASSERT_NE(posix::change_watch::for_this_thread(), nullptr);
    fs::create_directories(bin());
    write_file(bin() + "/Prog.ocx", "version one");
    following_.follow_changes(true);
  }
  std::string bin() const { return site_.root() + "/c/Sitios/Erp/ardeno/bin"; }
  // What a plain stat says now, the truth every look must agree with.
  std::optional<file_identity> truth(std::string_view path) const { return plain_.identity(path); }

  site_fixture site_;
  file_system following_ = site_.environment().files;
  file_system plain_ = site_.environment().files;
};

struct change_case {
  const char* what;
  const char* path;                                     // as the module asks for it
  std::function<void(const std::string& root)> change;  // root: the site's folder
};

TEST_F(ChangeWatch, EveryKindOfChangeShowsInTheNextLook) {
  const auto bin = [](const std::string& root) { return root + "/c/Sitios/Erp/ardeno/bin"; };
  const change_case cases[] = {
      {"rewritten in place with the same size", "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
       [&](const std::string& t) { write_file(bin(t) + "/Prog.ocx", "version two"); }},
      {"replaced by a rename", "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
       [&](const std::string& t) {
         write_file(bin(t) + "/new", "version three");
         fs::rename(bin(t) + "/new", bin(t) + "/Prog.ocx");
       }},
      {"deleted", "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
       [&](const std::string& t) { fs::remove(bin(t) + "/Prog.ocx"); }},
      {"set back to its old times", "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
       [&](const std::string& t) {
         const std::string p = bin(t) + "/Prog.ocx";
         struct stat old_st;
         ASSERT_EQ(stat(p.c_str(), &old_st), 0);
         write_file(p, "version 4!!");
         const timespec times[2] = {old_st.st_atim, old_st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"written through a hard link in another folder", "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
       [&](const std::string& t) {
         fs::create_hard_link(bin(t) + "/Prog.ocx", t + "/elsewhere");
         std::ofstream(t + "/elsewhere", std::ios::app) << " and more";
       }},
      {"its folder renamed away and another put in its place",
       "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
       [&](const std::string& t) {
         const std::string erp = t + "/c/Sitios/Erp";
         fs::rename(erp, t + "/c/Sitios/Old");
         fs::create_directories(erp + "/ardeno/bin");
         write_file(erp + "/ardeno/bin/Prog.ocx", "the new site's");
       }},
      {"a missing companion created", "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.xqal",
       [&](const std::string& t) { write_file(bin(t) + "/Prog.xqal", "x"); }},
      {"a missing companion created in another letter case",
       "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.xqal",
       [&](const std::string& t) { write_file(bin(t) + "/PROG.XQAL", "x"); }},
      {"a missing folder on the way created", "C:\\Sitios\\Erp\\ardeno\\lib\\Prog.ocx",
       [&](const std::string& t) {
         fs::create_directories(t + "/c/Sitios/Erp/ardeno/lib");
         write_file(t + "/c/Sitios/Erp/ardeno/lib/Prog.ocx", "x");
       }},
      {"the exact name created beside the other-case match",
       "C:\\Sitios\\Erp\\ardeno\\bin\\prog.ocx",
       [&](const std::string& t) { write_file(bin(t) + "/prog.ocx", "exactly this name"); }},
      {"the other-case match removed", "C:\\Sitios\\Erp\\ardeno\\bin\\prog.ocx",
       [&](const std::string& t) { fs::remove(bin(t) + "/Prog.ocx"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh site for each case
    following_ = site_.environment().files;
    following_.follow_changes(true);
    const auto first = following_.identity(c.path);
    ASSERT_EQ(first, truth(c.path));
    const auto before = answered();
    ASSERT_EQ(following_.identity(c.path), first);
    ASSERT_EQ(answered(), before + 1) << "the repeated look should come from the notices";
    c.change(site_.root());
    const auto now = truth(c.path);
    ASSERT_NE(now, first) << "the change should show in a plain stat";
    EXPECT_EQ(following_.identity(c.path), now);
    EXPECT_EQ(following_.identity(c.path), now);  // and in the look after it
    fs::remove_all(site_.root() + "/c");
    fs::remove_all(site_.root() + "/elsewhere");
  }
}

TEST_F(ChangeWatch, ALookAfterCatchingUpSeesWhatChangedBeforeIt) {
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
  const auto first = following_.identity(path, file_system::caught_up);
  write_file(bin() + "/Prog.ocx", "changed before the request");
  // Without catching up the request still sees the state it began with...
  EXPECT_EQ(following_.identity(path, file_system::caught_up), first);
  // ...and the next one, which catches up, sees the change.
  following_.catch_up();
  EXPECT_EQ(following_.identity(path, file_system::caught_up), truth(path));
  EXPECT_NE(truth(path), first);
}

TEST_F(ChangeWatch, EachThreadFollowsTheChangesItself) {
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
  ASSERT_TRUE(following_.identity(path));
  write_file(bin() + "/Prog.ocx", "seen by the other thread");
  std::optional<file_identity> there;
  std::thread([&] { there = following_.identity(path); }).join();
  EXPECT_EQ(there, truth(path));
  EXPECT_EQ(following_.identity(path), truth(path));
}

TEST_F(ChangeWatch, APathThroughASymbolicLinkIsLookedAtEveryTime) {
  const std::string target = site_.root() + "/real_bin";
  fs::create_directories(target);
  write_file(target + "/Link.ocx", "behind a link");
  fs::create_directory_symlink(target, bin() + "/linked");
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\linked\\Link.ocx";
  const auto first = following_.identity(path);
  ASSERT_TRUE(first);
  const auto before = answered();
  EXPECT_EQ(following_.identity(path), first);
  EXPECT_EQ(answered(), before) << "a link's target is not watched, so no look is remembered";
  // Its target's folder changes, which sends no notice about the linked path.
  fs::rename(target, site_.root() + "/old_bin");
  fs::create_directories(target);
  write_file(target + "/Link.ocx", "another file behind the link");
  EXPECT_EQ(following_.identity(path), truth(path));
  EXPECT_NE(truth(path), first);
}

// A path the notices cannot follow is looked at every time, and what it costs is the looks
// alone: its way is not watched again on every lookup, yet every change still shows.
TEST_F(ChangeWatch, APathThatCannotBeFollowedIsLookedAtWithoutWatchingItsWayAgain) {
  const auto bin = [](const std::string& root) { return root + "/c/Sitios/Erp/ardeno/bin"; };
  const change_case cases[] = {
      {"a missing file below a folder named in another letter case",
       "C:\\Sitios\\Erp\\ARDENO\\bin\\Nada.ocx",
       [&](const std::string& t) { write_file(bin(t) + "/Nada.ocx", "made"); }},
      {"a file below a folder named in another letter case",
       "C:\\Sitios\\Erp\\ARDENO\\bin\\Prog.ocx",
       [&](const std::string& t) { write_file(bin(t) + "/Prog.ocx", "version two"); }},
      {"a missing file behind a symbolic link", "C:\\Sitios\\Erp\\ardeno\\linked\\Nada.ocx",
       [&](const std::string& t) { write_file(bin(t) + "/Nada.ocx", "made"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fs::create_directory_symlink(bin(site_.root()), site_.root() + "/c/Sitios/Erp/ardeno/linked");
    following_ = site_.environment().files;
    following_.follow_changes(true);
    const auto first = following_.identity(c.path);
    ASSERT_EQ(first, truth(c.path));
    const auto added = watches_added();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(following_.identity(c.path), first);
    EXPECT_EQ(watches_added(), added) << "a repeated lookup should watch nothing again";
    c.change(site_.root());
    const auto now = truth(c.path);
    ASSERT_NE(now, first);
    EXPECT_EQ(following_.identity(c.path), now);
    fs::remove_all(site_.root() + "/c");
  }
}

// A write through Linux native AIO queues no notice, but changes the file's identity: the look is
// checked again within the bound.
TEST_F(ChangeWatch, AnAioWriteShowsWithinTheBound) {
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
  const auto first = following_.identity(path);
  ASSERT_TRUE(first);
  testing::aio_write(bin() + "/Prog.ocx", "version two, longer");
  ASSERT_NE(truth(path), first);
  usleep(posix::change_watch::recheck_after_ns / 1000 + 50'000);
  EXPECT_EQ(following_.identity(path), truth(path));
  // Checked again, it is answered from the notices once more.
  const auto before = answered();
  EXPECT_EQ(following_.identity(path), truth(path));
  EXPECT_EQ(answered(), before + 1);
}

// A site with more components than the watch remembers, or requests naming made-up ones, cannot
// grow it without bound: past its limit it starts over, and still tells every change.
TEST_F(ChangeWatch, StaysWithinItsLimitWhateverThePathsAskedFor) {
  auto* watch = posix::change_watch::for_this_thread();
  const auto restarts = watch->counters().restarts;
  const std::size_t asked = posix::change_watch::max_looks + 500;
  for (std::size_t i = 0; i < asked; ++i) {
    following_.identity("C:\\Sitios\\Erp\\ardeno\\bin\\Made" + std::to_string(i) + ".ocx");
    ASSERT_LE(watch->remembered(), posix::change_watch::max_looks);
  }
  EXPECT_GT(watch->counters().restarts, restarts);
  EXPECT_LT(watch->watched(), 100u);  // the way's folders, shared by every path
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
  following_.identity(path);
  write_file(bin() + "/Prog.ocx", "changed at last");
  EXPECT_EQ(following_.identity(path), truth(path));
}

// Requests naming made-up components, on many threads, cannot grow what every watch keeps
// together past the cap: a watch starts over, or keeps nothing more while the others hold it,
// and looks within the cap are still answered.
TEST_F(ChangeWatch, AllThreadsTogetherStayWithinTheMemoryCap) {
  // Over what this thread's watch holds from the tests before.
  const std::size_t cap = posix::change_watch::memory_used() + 256 * 1024;
  const std::size_t before_cap = posix::change_watch::memory_cap();
  posix::change_watch::set_memory_cap(cap);
  std::atomic<std::size_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      file_system files = following_;
      for (int i = 0; i < 3000; ++i) {
        files.identity("C:\\Sitios\\Erp\\ardeno\\bin\\" + std::string(240, 'q') +
                       std::to_string(t) + "_" + std::to_string(i) + ".ocx");
        std::size_t used = posix::change_watch::memory_used();
        std::size_t seen = highest.load();
        while (used > seen && !highest.compare_exchange_weak(seen, used)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(highest.load(), cap);
  EXPECT_GT(highest.load(), cap - 64 * 1024);  // the cap, not the looks' count, held it
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
  following_.identity(path);
  const auto before = answered();
  EXPECT_EQ(following_.identity(path), truth(path));
  EXPECT_EQ(answered(), before + 1) << posix::change_watch::memory_used() << " of " << cap;
  posix::change_watch::set_memory_cap(before_cap);
}

TEST_F(ChangeWatch, WithoutFollowingEveryLookAsksTheFileSystem) {
  const std::string path = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
  ASSERT_TRUE(plain_.identity(path));
  const auto before = answered();
  plain_.identity(path);
  EXPECT_EQ(answered(), before);
}

}  // namespace
}  // namespace agn
