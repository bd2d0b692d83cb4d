// What a module instance keeps in front of the caches: a value answers only for its path and the
// very identity it was read under, only from a settled file, and a few paths share the slots.
#include "cache/file_memo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cache/file_caches.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t now = 1'700'000'000 * second;
constexpr file_identity settled{1, 2, 300, now - 10 * second, now - 9 * second};

file_look look_of(std::optional<file_identity> identity) {
  return {identity, now};
}

TEST(FileMemo, AnswersOnlyForTheSameFileInTheSameState) {
  file_memo<2> memo;
  memo.keep("c:\\a.ini", look_of(settled), "C:\\Sitios", settle_interval_ns);
  ASSERT_NE(memo.find("c:\\a.ini", look_of(settled)), nullptr);
  EXPECT_EQ(*memo.find("c:\\a.ini", look_of(settled)), "C:\\Sitios");

  struct changed_case {
    const char* what;
    std::string path;
    std::optional<file_identity> identity;
  };
  auto with = [](auto change) {
    file_identity id = settled;
    change(id);
    return id;
  };
  const changed_case cases[] = {
      {"another path", "c:\\b.ini", settled},
      {"the path in another case", "C:\\A.INI", settled},
      {"the file gone", "c:\\a.ini", std::nullopt},
      {"another volume", "c:\\a.ini", with([](file_identity& i) { ++i.volume; })},
      {"another file", "c:\\a.ini", with([](file_identity& i) { ++i.file_id; })},
      {"another size", "c:\\a.ini", with([](file_identity& i) { ++i.size; })},
      {"written since", "c:\\a.ini", with([](file_identity& i) { i.mtime_ns += 1; })},
      {"its times set back", "c:\\a.ini", with([](file_identity& i) { i.ctime_ns += 1; })},
  };
  for (const changed_case& c : cases) {
    EXPECT_EQ(memo.find(c.path, look_of(c.identity)), nullptr) << c.what;
  }
}

TEST(FileMemo, KeepsNothingFromAFileThatHadNotSettled) {
  file_memo<2> memo;
  const std::int64_t intervals[] = {settle_interval_ns, 100'000'000};
  for (const std::int64_t interval : intervals) {
    SCOPED_TRACE(interval);
    // Changed within the interval before the look, or in the future: read afresh every time.
    for (const std::int64_t changed : {now - interval, now - interval / 2, now + second}) {
      const file_identity fresh{1, 2, 300, changed, changed};
      memo.keep("c:\\a.ini", look_of(fresh), "x", interval);
      EXPECT_EQ(memo.find("c:\\a.ini", look_of(fresh)), nullptr) << changed;
    }
  }
  memo.keep("c:\\a.ini", look_of(std::nullopt), "x", settle_interval_ns);
  EXPECT_EQ(memo.find("c:\\a.ini", look_of(std::nullopt)), nullptr);
}

TEST(FileMemo, APathKeepsOneSlotAndNewPathsTakeTheOldest) {
  file_memo<2> memo;
  file_identity later = settled;
  later.mtime_ns += second;
  memo.keep("a", look_of(settled), "1", settle_interval_ns);
  memo.keep("a", look_of(later), "2", settle_interval_ns);  // the file changed: its slot again
  memo.keep("b", look_of(settled), "3", settle_interval_ns);
  EXPECT_EQ(memo.find("a", look_of(settled)), nullptr);
  EXPECT_EQ(*memo.find("a", look_of(later)), "2");
  EXPECT_EQ(*memo.find("b", look_of(settled)), "3");
  memo.keep("c", look_of(settled), "4", settle_interval_ns);  // takes the slot "a" had
  EXPECT_EQ(memo.find("a", look_of(later)), nullptr);
  EXPECT_EQ(*memo.find("b", look_of(settled)), "3");
  EXPECT_EQ(*memo.find("c", look_of(settled)), "4");
}

// One instance launching more components than it keeps versions of answers each with its own,
// round after round, and a rewritten one with its new version on the next request.
TEST(FileMemo, AnInstanceServingManyComponentsGivesEachItsOwnVersion) {
  constexpr std::int64_t settle_ns = 100'000'000;
  site_fixture site;
  site.write_default_inis();
  constexpr int components = 7;
  for (int i = 0; i < components; ++i)
    site.add_versioned("c/Sitios/Erp/ardeno/bin/P" + std::to_string(i) + ".ocx",
                       {18, 0, 1, static_cast<std::uint16_t>(i)});
  host_environment env = site.environment();
  env.caches = std::make_shared<file_caches>(settle_ns);
  web_application app(env, 1);
  std::this_thread::sleep_for(std::chrono::nanoseconds(settle_ns * 3 / 2));
  const auto page = [&](int i) {
    return body_text(app.handle(make_request(
        {.path_info = "/Opcion1", .query = "N&C&/ardeno/bin/P" + std::to_string(i) + ".ocx&N&M"})));
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < components; ++i) {
      EXPECT_NE(page(i).find("#version=18.0.1." + std::to_string(i)), std::string::npos) << i;
    }
  }
  site.add_versioned("c/Sitios/Erp/ardeno/bin/P3.ocx", {18, 0, 1, 33});
  EXPECT_NE(page(3).find("#version=18.0.1.33"), std::string::npos);
}

}  // namespace
}  // namespace agn
