// The source tree keeps its layers: each folder includes only its own files and those of the
// folders below it, the files inside a folder stand in an order of their own (no circle
// among them), and no preprocessor condition lives outside the platform layer, so that a
// Windows build picks folders and edits no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct source_line {
  std::string file;  // relative to src/
  int number;
  std::string text;
};

// Every line of every source file, read once for all the checks.
const std::vector<source_line>& lines_of_sources() {
  static const std::vector<source_line> lines = [] {
    const fs::path src = fs::path(AGN_SOURCE_DIR) / "src";
    std::vector<source_line> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        out.push_back({fs::relative(entry.path(), src).generic_string(), n, line});
      }
    }
    return out;
  }();
  return lines;
}

// The folder that a path relative to src/ belongs to: the first component, and for the hosts
// the host's own folder as well ("hosts/http"). A system's folder (platform/posix, cli/win32)
// belongs to its parent.
std::string folder_of(const std::string& relative) {
  const std::size_t first = relative.find('/');
  if (first == std::string::npos) return "";
  const std::string top = relative.substr(0, first);
  if (top != "hosts") return top;
  const std::size_t second = relative.find('/', first + 1);
  return second == std::string::npos ? top : relative.substr(0, second);
}

// From the bottom up. A folder includes folders of a lower rank only, and its own.
const std::map<std::string, int>& ranks() {
  static const std::map<std::string, int> table = {
      {"platform", 0},   {"text", 1},       {"framework", 2},   {"cache", 3}, {"shell", 4},
      {"config", 5},     {"pages", 5},      {"launch", 6},      {"check", 7}, {"hosts/common", 7},
      {"hosts/fcgi", 8}, {"hosts/http", 8}, {"hosts/isapi", 8}, {"ops", 9},   {"cli", 10},
  };
  return table;
}

TEST(Layering, IncludesPointDownwardOnly) {
  const std::regex include_re(R"(^\s*#\s*include\s*"([a-z_/]+)\.h")");
  std::size_t seen = 0;
  for (const auto& line : lines_of_sources()) {
    std::smatch m;
    if (!std::regex_search(line.text, m, include_re)) continue;
    const std::string from = folder_of(line.file);
    const std::string to = folder_of(m[1].str() + ".h");
    if (to.empty()) continue;  // generated in the build tree (build_info.h)
    ++seen;
    const std::string where = line.file + ":" + std::to_string(line.number) + ": " + line.text;
    ASSERT_TRUE(ranks().contains(from)) << "a folder the layers do not name: " << where;
    ASSERT_TRUE(ranks().contains(to)) << "a folder the layers do not name: " << where;
    EXPECT_TRUE(from == to || ranks().at(to) < ranks().at(from)) << where;
  }
  EXPECT_GT(seen, 50u) << "the sources were not found under " << AGN_SOURCE_DIR;
}

// The file a path relative to src/ belongs to inside its folder: a header and the source
// beside it are one. A system's implementation (platform/posix/file_system.cpp) is a file of
// its own, above the header it implements and what that one's neighbours declare.
std::string unit_of(const std::string& relative) {
  return relative.substr(0, relative.rfind('.'));
}

// Arrows inside a folder that run against its order today, while the files are being split:
// each with why. None now.
const std::set<std::pair<std::string, std::string>> known_arrows_up = {};

// Inside one folder the files stand in an order, the lower knowing nothing of the higher: an
// include from one file to another of its folder is never answered by an include back, over
// any number of steps.
TEST(Layering, FilesInsideAFolderIncludeInOneDirection) {
  const std::regex include_re(R"(^\s*#\s*include\s*"([a-z_/]+)\.h")");
  std::map<std::string, std::set<std::string>> includes;             // unit -> units of its folder
  std::map<std::pair<std::string, std::string>, std::string> where;  // the first line of each
  for (const auto& line : lines_of_sources()) {
    std::smatch m;
    if (!std::regex_search(line.text, m, include_re)) continue;
    const std::string target = m[1].str() + ".h";
    if (folder_of(target).empty() || folder_of(target) != folder_of(line.file)) continue;
    const std::string from = unit_of(line.file);
    const std::string to = unit_of(target);
    if (from == to || known_arrows_up.contains({from, to})) continue;
    includes[from].insert(to);
    where.try_emplace({from, to}, line.file + ":" + std::to_string(line.number));
  }
  const auto reaches = [&includes](const std::string& start, const std::string& goal) {
    std::set<std::string> seen{start};
    std::vector<std::string> next{start};
    while (!next.empty()) {
      const std::string unit = next.back();
      next.pop_back();
      for (const std::string& to : includes[unit]) {
        if (to == goal) return true;
        if (seen.insert(to).second) next.push_back(to);
      }
    }
    return false;
  };
  for (const auto& [arrow, line] : where) {
    EXPECT_FALSE(reaches(arrow.second, arrow.first))
        << line << ": " << arrow.first << " includes " << arrow.second
        << ", whose files include it again";
  }
  EXPECT_GT(where.size(), 20u) << "the sources were not found under " << AGN_SOURCE_DIR;
  for (const auto& arrow : known_arrows_up) {
    EXPECT_TRUE(std::ranges::any_of(lines_of_sources(),
                                    [&arrow](const source_line& line) {
                                      return unit_of(line.file) == arrow.first &&
                                             line.text.find("#include \"" + arrow.second +
                                                            ".h\"") != std::string::npos;
                                    }))
        << arrow.first << " no longer includes " << arrow.second << ": take it off the list";
  }
}

TEST(Layering, NoPreprocessorConditionsAboveThePlatform) {
  const std::regex condition_re(R"(^\s*#\s*(if|ifdef|ifndef|elif)\b)");
  for (const auto& line : lines_of_sources()) {
    if (folder_of(line.file) == "platform") continue;
    EXPECT_FALSE(std::regex_search(line.text, condition_re))
        << line.file << ":" << line.number << ": " << line.text;
  }
}

// The Windows build's runtime frees a thread's thread_local storage before it destroys what is
// in it, so in what that build compiles (all but the POSIX folders and the POSIX-only hosts) a
// thread_local holds a number, a flag or a pointer only: nothing with a destructor to run.
TEST(Layering, ThreadLocalsBuiltForWindowsHaveNothingToDestroy) {
  const std::regex thread_local_re(R"(\bthread_local\b)");
  const std::regex scalar_re(
      R"(\bthread_local\s+(const\s+)?(bool|int|unsigned|long|std::u?int\d+_t|std::size_t|)"
      R"(std::time_t|[A-Za-z_:]+\s*\*)\s+\w+)");
  const std::regex posix_only_re(R"(^(.*/posix/|hosts/(http|fcgi|cgi)/))");
  for (const auto& line : lines_of_sources()) {
    if (std::regex_search(line.file, posix_only_re)) continue;
    const std::string code = line.text.substr(0, line.text.find("//"));
    if (!std::regex_search(code, thread_local_re)) continue;
    EXPECT_TRUE(std::regex_search(code, scalar_re))
        << line.file << ":" << line.number << ": " << line.text;
  }
}

}  // namespace
