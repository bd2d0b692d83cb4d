// The source tree keeps its layers: the platform and the text rules include nothing above
// them, the shell nothing of the subsystems built on it, and no preprocessor condition lives
// outside the platform layer and the hosts, so that a Windows build adds files and edits none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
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

std::string folder_of(const std::string& relative) {
  return relative.substr(0, relative.find('/'));
}

TEST(Layering, IncludesPointDownwardOnly) {
  // Folders that each folder must not include. Folders not named here (a cache layer, say)
  // are free, except that the platform and the text rules see none of them.
  const std::set<std::string> module_folders = {"shell", "config", "launch", "pages", "hosts"};
  const std::regex include_re(R"(^\s*#\s*include\s*"([a-z_]+)/)");
  std::size_t seen = 0;
  for (const auto& line : lines_of_sources()) {
    std::smatch m;
    if (!std::regex_search(line.text, m, include_re)) continue;
    ++seen;
    const std::string from = folder_of(line.file);
    const std::string to = m[1];
    const std::string where = line.file + ":" + std::to_string(line.number) + ": " + line.text;
    if (from == "platform") {
      EXPECT_EQ(to, "platform") << where;
    } else if (from == "text") {
      EXPECT_TRUE(to == "platform" || to == "text") << where;
    } else if (from == "shell") {
      EXPECT_TRUE(to == "shell" || !module_folders.contains(to)) << where;
    }
    if (from != "hosts") {
      EXPECT_NE(to, "hosts") << where;
    }
  }
  EXPECT_GT(seen, 50u) << "the sources were not found under " << AGN_SOURCE_DIR;
}

TEST(Layering, NoPreprocessorConditionsAboveThePlatform) {
  const std::regex condition_re(R"(^\s*#\s*(if|ifdef|ifndef|elif)\b)");
  for (const auto& line : lines_of_sources()) {
    const std::string folder = folder_of(line.file);
    if (folder == "platform" || folder == "hosts") continue;
    EXPECT_FALSE(std::regex_search(line.text, condition_re))
        << line.file << ":" << line.number << ": " << line.text;
  }
}

}  // namespace
