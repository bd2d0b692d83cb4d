// The caches of what the module derives from site files: when an identity may be trusted, how an
// entry is found, dropped and bounded, and, end to end, that every kind of change to a file
// shows on the very next request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_caches.h"
#include "pe_writer.h"
#include "platform/identity_cache.h"
#include "platform/settle.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;
constexpr std::int64_t s = 1'000'000'000;  // one second in nanoseconds
constexpr std::int64_t ms = 1'000'000;

constexpr file_identity identity_at(std::int64_t mtime_ns, std::int64_t ctime_ns) {
  return {1, 2, 3, mtime_ns, ctime_ns};
}

struct settle_case {
  const char* what;
  std::int64_t mtime_ns, ctime_ns, now_ns, interval_ns;
  bool settled;
};

TEST(SettleRule, TrustsAnIdentityOnlyOnceTheFileHadBeenLeftAloneForLongerThanTheInterval) {
  constexpr std::int64_t now = 1'766'000'000 * s;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const settle_case cases[] = {
      {"changed long ago", now - 3600 * s, now - 3600 * s, now, 2 * s, true},
      {"just past the interval", now - 2 * s - 1, now - 2 * s - 1, now, 2 * s, true},
      {"exactly the interval: a 2 s tick may still be open", now - 2 * s, now - 2 * s, now, 2 * s,
       false},
      {"within one FAT tick", now - 1999 * ms, now - 1999 * ms, now, 2 * s, false},
      {"same instant", now, now, now, 2 * s, false},
      {"old mtime, fresh change time (attributes or times set back)", now - 3600 * s, now - ms, now,
       2 * s, false},
      {"fresh mtime, old change time", now - ms, now - 3600 * s, now, 2 * s, false},
      {"time in the future", now + 3600 * s, now + 3600 * s, now, 2 * s, false},
      {"clock far in the future of any identity", min, min, max, 2 * s, true},
      {"identity at the largest time", max, max, now, 2 * s, false},
      {"clock before the interval has passed since 1970", 0, 0, s, 2 * s, false},
      {"a short interval, as tests use", now - 60 * ms, now - 60 * ms, now, 50 * ms, true},
      {"a short interval not yet passed", now - 40 * ms, now - 40 * ms, now, 50 * ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_settled(identity_at(c.mtime_ns, c.ctime_ns), c.now_ns, c.interval_ns),
              c.settled)
        << c.what;
  }
  static_assert(identity_settled(identity_at(0, 0), 3 * s));  // usable in constant expressions
}

// A settled identity for the cache tests: changed an hour before now.
const std::int64_t now = wall_clock_ns();
const file_identity old_identity{7, 42, 1000, now - 3600 * s, now - 3600 * s};

TEST(IdentityCache, AnEntryAnswersOnlyWhileEveryPartOfTheIdentityIsUnchanged) {
  const std::vector<std::pair<const char*, std::function<void(file_identity&)>>> changes = {
      {"volume or device", [](file_identity& t) { ++t.volume; }},
      {"file id or inode (replaced by a rename)", [](file_identity& t) { ++t.file_id; }},
      {"size", [](file_identity& t) { --t.size; }},
      {"mtime, by one nanosecond", [](file_identity& t) { ++t.mtime_ns; }},
      {"mtime set back", [](file_identity& t) { t.mtime_ns -= 3600 * s; }},
      {"ctime, by one nanosecond", [](file_identity& t) { ++t.ctime_ns; }},
  };
  for (const auto& [what, change] : changes) {
    identity_cache<std::string> cache(64);
    cache.store("c:\\ardeno.ini", old_identity, now, "D:\\Sitios\\Erp");
    ASSERT_EQ(cache.find("c:\\ardeno.ini", old_identity), "D:\\Sitios\\Erp") << what;
    file_identity changed = old_identity;
    change(changed);
    EXPECT_EQ(cache.find("c:\\ardeno.ini", changed), std::nullopt) << what;
    // The stale entry is gone: not even the old identity finds it again.
    EXPECT_EQ(cache.find("c:\\ardeno.ini", old_identity), std::nullopt) << what;
    const cache_counts c = cache.counts();
    EXPECT_EQ(c.hits, 1u) << what;
    EXPECT_EQ(c.misses, 2u) << what;
    EXPECT_EQ(c.entries, 0u) << what;
  }
}

TEST(IdentityCache, StoresNothingFromAFileThatHasNotSettled) {
  identity_cache<int> cache(64, 2 * s);
  const file_identity fresh{7, 42, 1000, now - 1500 * ms, now - 1500 * ms};
  cache.store("fresh", fresh, now, 1);
  cache.store("old", old_identity, now, 2);
  EXPECT_EQ(cache.find("fresh", fresh), std::nullopt);
  EXPECT_EQ(cache.find("old", old_identity), 2);
  // The clock reading taken before the look is what counts, not the time of storing.
  cache.store("seen early", fresh, now - 600 * ms, 3);
  EXPECT_EQ(cache.find("seen early", fresh), std::nullopt);
  EXPECT_EQ(cache.counts().entries, 1u);
}

TEST(IdentityCache, StaysWithinItsCapacityAndKeepsTheRecentlyUsed) {
  identity_cache<int> cache(identity_cache<int>::shard_count * 4);  // 4 per shard
  ASSERT_EQ(cache.capacity(), identity_cache<int>::shard_count * 4);
  // One thread uses one shard: a site of 100,000 components keeps 4 of them here.
  cache.store("keep", old_identity, now, -1);
  for (int i = 0; i < 100'000; ++i) {
    cache.store("component" + std::to_string(i), old_identity, now, i);
    if (i % 2 == 0) {
      ASSERT_EQ(cache.find("keep", old_identity), -1) << i;
    }
  }
  const cache_counts c = cache.counts();
  EXPECT_EQ(c.entries, 4u);
  EXPECT_EQ(c.evictions, 100'000u - 3);
  EXPECT_EQ(cache.find("component99999", old_identity), 99'999);
  EXPECT_EQ(cache.find("component0", old_identity), std::nullopt);
}

// Keys are paths a request names: long ones fill a shard's bytes before its entries.
TEST(IdentityCache, StaysWithinItsBytesWhateverTheKeysLength) {
  constexpr std::size_t shard_bytes = 64 * 1024;
  identity_cache<std::string> cache(4096, settle_interval_ns,
                                    shard_bytes * identity_cache<std::string>::shard_count);
  cache.store("keep", old_identity, now, "kept");
  for (int i = 0; i < 1000; ++i) {
    cache.store(std::string(8000, 'k') + std::to_string(i), old_identity, now,
                std::string(100, 'v'));
    ASSERT_EQ(cache.find("keep", old_identity), "kept") << i;
    ASSERT_LE((cache.counts().entries - 1) * 16'000, shard_bytes) << i;  // "keep" aside
  }
  EXPECT_EQ(cache.find(std::string(8000, 'k') + "999", old_identity), std::string(100, 'v'));
  // Paths of a usual length are bound by the entries before the bytes.
  for (int i = 0; i < 200; ++i)
    cache.store("C:\\bin\\c" + std::to_string(i), old_identity, now, "v");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(cache.find("C:\\bin\\c" + std::to_string(i), old_identity), "v") << i;
  }
}

TEST(IdentityCache, ThreadsStoreAndFindAtOnce) {
  identity_cache<std::string> cache(256);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "file" + std::to_string(i % 50);
        file_identity identity = old_identity;
        identity.size = static_cast<std::uint64_t>(i % 3);  // the file changes now and then
        if (const auto v = cache.find(key, identity)) {
          ASSERT_EQ(*v, key + "/" + std::to_string(identity.size)) << t;
        } else {
          cache.store(key, identity, now, key + "/" + std::to_string(identity.size));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const cache_counts c = cache.counts();
  EXPECT_EQ(c.hits + c.misses, 8u * 2000);
  EXPECT_LE(c.entries, cache.capacity());
}

// End to end: a site whose caches trust files left alone for 100 ms, so that a test can let a
// file settle, see its value remembered (a hit), change it and ask again at once.
constexpr std::int64_t test_settle_ns = 100 * ms;
const std::string component = "c/Sitios/Erp/ardeno/bin/Prog.ocx";
const std::string launch =
    "Nomina&11111111-2222-3333-4444-555555555555&/ardeno/bin/prog.ocx&Nomina&MP";

// Run twice: looking at every file on every request, and following the change notices as the
// servers do.
class FileChange : public ::testing::TestWithParam<bool> {
 protected:
  FileChange() {
    site_.write_default_inis();
    site_.add_versioned(component, {18, 0, 1, 1});
    site_.add_versioned("c/Sitios/Erq/ardeno/bin/Prog.ocx", {21, 0, 0, 7});
  }
  void settle() { std::this_thread::sleep_for(std::chrono::nanoseconds(test_settle_ns * 3 / 2)); }
  std::string page() {
    return body_text(app_.handle(make_request({.path_info = "/Opcion1", .query = launch})));
  }
  // Asks twice after the files have settled: the second answer comes from the caches.
  void warm(const std::string& expected) {
    settle();
    ASSERT_NE(page().find(expected), std::string::npos);
    const auto before = caches_->counters();
    ASSERT_NE(page().find(expected), std::string::npos);
    const auto after = caches_->counters();
    ASSERT_EQ(after.versions.hits, before.versions.hits + 1);
    ASSERT_EQ(after.profile_values.hits, before.profile_values.hits + 1);
  }
  std::string posix(const std::string& relative) { return site_.root() + "/" + relative; }

  site_fixture site_;
  std::shared_ptr<file_caches> caches_ = std::make_shared<file_caches>(test_settle_ns);
  web_application app_{[this] {
                         host_environment env = site_.environment();
                         env.caches = caches_;
                         env.files.follow_changes(GetParam());
                         return env;
                       }(),
                       1};
};

TEST_P(FileChange, AComponentRewrittenInPlaceWithTheSameSizeShowsAtOnce) {
  warm("#version=18.0.1.1");
  const auto before = std::filesystem::file_size(posix(component));
  site_.add_versioned(component, {18, 0, 1, 2});
  ASSERT_EQ(std::filesystem::file_size(posix(component)), before);
  EXPECT_NE(page().find("#version=18.0.1.2"), std::string::npos);
}

TEST_P(FileChange, AComponentReplacedByARenameShowsAtOnce) {
  warm("#version=18.0.1.1");
  site_.add_versioned(component + ".new", {18, 0, 1, 3});
  std::filesystem::rename(posix(component + ".new"), posix(component));
  EXPECT_NE(page().find("#version=18.0.1.3"), std::string::npos);
}

TEST_P(FileChange, AComponentRewrittenAndSetBackToItsOldTimesShowsAtOnce) {
  warm("#version=18.0.1.1");
  struct stat old_st;
  ASSERT_EQ(stat(posix(component).c_str(), &old_st), 0);
  site_.add_versioned(component, {18, 0, 1, 4});
  // Same inode, size and mtime to the nanosecond as before: only the change time tells.
  const timespec times[2] = {old_st.st_atim, old_st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, posix(component).c_str(), times, 0), 0);
  struct stat new_st;
  ASSERT_EQ(stat(posix(component).c_str(), &new_st), 0);
  ASSERT_EQ(new_st.st_mtim.tv_nsec, old_st.st_mtim.tv_nsec);
  ASSERT_EQ(new_st.st_ino, old_st.st_ino);
  EXPECT_NE(page().find("#version=18.0.1.4"), std::string::npos);
}

TEST_P(FileChange, AnIniFileRewrittenWithTheSameSizeShowsAtOnce) {
  warm("#version=18.0.1.1");
  site_.write_ardeno_ini("[WebSite]\r\nPath=C:\\Sitios\\Erq\r\n");
  EXPECT_NE(page().find("#version=21.0.0.7"), std::string::npos);
}

TEST_P(FileChange, ADeletedComponentOrIniFileShowsAtOnce) {
  warm("#version=18.0.1.1");
  site_.remove(component);
  EXPECT_NE(page().find("no existe"), std::string::npos);
  site_.add_versioned(component, {18, 0, 1, 1});
  warm("#version=18.0.1.1");
  site_.remove("c/ardeno.ini");
  EXPECT_NE(page().find("Archivo C:\\ardeno.ini no encontrado"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(LookingAndFollowing, FileChange, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "following" : "looking"; });

// With the real interval, nothing just written is remembered: a rewrite within the same clock
// tick, which leaves every part of the identity as it was on some file systems, cannot hide.
TEST(FileChangeUnsettled, AFileJustWrittenIsReadAfreshEveryTime) {
  site_fixture site;
  site.write_default_inis();
  host_environment env = site.environment();
  auto caches = std::make_shared<file_caches>();
  env.caches = caches;
  web_application app(env, 1);
  for (const std::uint16_t build : {1, 2, 3, 4}) {
    site.add_versioned(component, {18, 0, 1, build});
    const std::string page =
        body_text(app.handle(make_request({.path_info = "/Opcion1", .query = launch})));
    EXPECT_NE(page.find("#version=18.0.1." + std::to_string(build)), std::string::npos);
  }
  const auto counts = caches->counters();
  EXPECT_EQ(counts.versions.entries, 0u);
  EXPECT_EQ(counts.profile_values.entries, 0u);
  EXPECT_EQ(counts.versions.hits, 0u);
}

// Every host goes through the web application, which keeps caches of its own when the host
// gives none; the admin commands read the files straight.
TEST(FileChangeUnsettled, TheWebApplicationKeepsCachesWhenTheHostGivesNone) {
  site_fixture site;
  site.write_default_inis();
  site.add_versioned(component, {18, 0, 1, 1});
  host_environment env = site.environment();
  ASSERT_EQ(env.caches, nullptr);
  web_application app(env, 1);
  body_text(app.handle(make_request({.path_info = "/Opcion1", .query = launch})));
  const auto counts = app.cache_counters();
  EXPECT_EQ(counts.profile_values.misses, 1u);
  EXPECT_EQ(counts.versions.misses, 1u);
}

// A change that leaves the identity as it was (a second write through a shared mapping) is
// simulated by handing each use the same look: caches that keep values answer from what they read,
// the caches of --look-every-time read the file again every time.
TEST(ReadingEveryTime, AChangeThatLeavesTheIdentityShowsOnlyWhenEveryUseReads) {
  struct mode_case {
    const char* what;
    std::shared_ptr<file_caches> caches;
    bool sees_the_change;
  };
  const mode_case cases[] = {
      {"keeping what was read", std::make_shared<file_caches>(0), false},
      {"reading every time", file_caches::reading_every_time(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site_fixture site;
    site.write_default_inis();
    site.add_versioned(component, {18, 0, 1, 1});
    const host_environment env = site.environment();
    const std::string ini = "C:\\ardeno.ini", ocx = "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx";
    const file_look ini_look{env.files.identity(ini), wall_clock_ns()};
    const file_look ocx_look{env.files.identity(ocx), wall_clock_ns()};
    ASSERT_TRUE(ini_look.identity && ocx_look.identity);
    const auto path = [&] {
      return c.caches->profile_string(env.files, *env.ansi, ini_look, "WebSite", "Path", "", ini);
    };
    const auto version = [&] {
      return c.caches->file_version_of(env.files, ocx_look, ocx).version;
    };
    ASSERT_EQ(path(), "C:\\Sitios\\Erp");
    ASSERT_EQ(version(), (file_version{18, 0, 1, 1}));
    site.write_ardeno_ini("[WebSite]\r\nPath=C:\\Sitios\\Erq\r\n");
    site.add_versioned(component, {18, 0, 1, 2});
    EXPECT_EQ(path(), c.sees_the_change ? "C:\\Sitios\\Erq" : "C:\\Sitios\\Erp");
    EXPECT_EQ(version(),
              (c.sees_the_change ? file_version{18, 0, 1, 2} : file_version{18, 0, 1, 1}));
  }
}

// INI values kept apart by every part of their key, one in a file whose name alone is longer
// than the key kept on the stack: each lookup gets its own value, and asked again each is a hit.
TEST(ProfileValues, EachFileSectionKeyAndDefaultKeepsItsOwnValue) {
  site_fixture site;
  const std::string folder(200, 'd');
  const std::string deep = folder + "/" + folder + "/" + folder;
  std::filesystem::create_directories(site.drive_c() + "/" + deep);
  const std::string text = "[S]\r\nKX=s kx\r\n[SK]\r\nX=sk x\r\n";
  write_file(site.drive_c() + "/a.ini", text);
  write_file(site.drive_c() + "/" + deep + "/a.ini", "[S]\r\nKX=deep\r\n");
  const std::string shallow_ini = "C:\\a.ini";
  std::string deep_ini = "C:\\" + deep + "\\a.ini";
  std::replace(deep_ini.begin(), deep_ini.end(), '/', '\\');
  struct lookup_case {
    const std::string& file;
    const char *section, *key, *def, *value;
  };
  const lookup_case cases[] = {
      {shallow_ini, "S", "KX", "", "s kx"},     {shallow_ini, "SK", "X", "", "sk x"},
      {shallow_ini, "S", "None", "one", "one"}, {shallow_ini, "S", "None", "two", "two"},
      {deep_ini, "S", "KX", "", "deep"},
  };
  const host_environment env = site.environment();
  file_caches caches(0);
  for (const int round : {1, 2}) {
    for (const lookup_case& c : cases) {
      SCOPED_TRACE(std::to_string(round) + " " + c.file.substr(0, 12) + " " + c.section + " " +
                   c.key + " " + c.def);
      const file_look look{env.files.identity(c.file), wall_clock_ns()};
      ASSERT_TRUE(look.identity);
      EXPECT_EQ(caches.profile_string(env.files, *env.ansi, look, c.section, c.key, c.def, c.file),
                c.value);
    }
  }
  const cache_counts counts = caches.counters().profile_values;
  EXPECT_EQ(counts.misses, std::size(cases));
  EXPECT_EQ(counts.hits, std::size(cases));
}

}  // namespace
}  // namespace agn
