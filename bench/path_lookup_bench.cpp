// The cost of mapping a Windows-form path: the exact name (one stat) against the
// case-insensitive walk that a miss falls back to, in a folder of realistic size; the cost
// of a name in another letter case in a folder of 10 files against one of 20,000; and the same
// looks as serve makes them, answered from the change notices.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file_system.h"

namespace {

namespace fs = std::filesystem;

// A site with 200 control files beside the one looked up, as a real controls folder has.
struct site {
  site() {
    char tmpl[] = "/tmp/agn_path_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    const std::string dir = root + "/Sitios/Erp/ardeno/bin";
    fs::create_directories(dir);
    for (int i = 0; i < 200; ++i) std::ofstream(dir + "/Control" + std::to_string(i) + ".OCX");
    std::ofstream(dir + "/Prog.OCX");
    for (const int files : {10, 20'000}) {
      const std::string folder = root + "/Sitios/Folder" + std::to_string(files);
      fs::create_directories(folder);
      for (int i = 1; i < files; ++i)
        std::ofstream(folder + "/Control" + std::to_string(i) + ".OCX");
      std::ofstream(folder + "/Prog.OCX");
    }
    drives.map_drive('D', root);
    // Folders just written are read afresh until they have settled; measure a settled site.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  ~site() { fs::remove_all(root); }
  std::string root;
  agn::file_system drives;
};

site& the_site() {
  static site s;
  return s;
}

void exact_name(benchmark::State& state) {
  auto& s = the_site();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.drives.file_exists("D:\\Sitios\\Erp\\ardeno\\bin\\Prog.OCX"));
}
BENCHMARK(exact_name);

void last_component_in_other_case(benchmark::State& state) {
  auto& s = the_site();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.drives.file_exists("D:\\Sitios\\Erp\\ardeno/bin/prog.ocx"));
}
BENCHMARK(last_component_in_other_case);

void every_component_in_other_case(benchmark::State& state) {
  auto& s = the_site();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.drives.file_exists("d:\\SITIOS\\ERP\\ARDENO\\BIN\\PROG.ocx"));
}
BENCHMARK(every_component_in_other_case);

void miss(benchmark::State& state) {
  auto& s = the_site();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.drives.file_exists("D:\\Sitios\\Erp\\ardeno\\bin\\Nada.xqal"));
}
BENCHMARK(miss);

// The argument is the number of files in the folder.
void other_case_by_folder_size(benchmark::State& state) {
  auto& s = the_site();
  const std::string path = "D:\\Sitios\\Folder" + std::to_string(state.range(0)) + "\\prog.ocx";
  for (auto _ : state) benchmark::DoNotOptimize(s.drives.file_exists(path));
}
BENCHMARK(other_case_by_folder_size)->Arg(10)->Arg(20'000);

// As serve looks at a file: catching up with the change notices, then the look, which the
// notices answer while nothing has changed. Argument: the files in the folder; 0 for a
// companion that is not there.
void followed_look(benchmark::State& state) {
  agn::file_system files = the_site().drives;
  files.follow_changes(true);
  const std::string path =
      state.range(0) == 0 ? "D:\\Sitios\\Erp\\ardeno\\bin\\Nada.xqal"
                          : "D:\\Sitios\\Folder" + std::to_string(state.range(0)) + "\\prog.ocx";
  for (auto _ : state) benchmark::DoNotOptimize(files.identity(path));
}
BENCHMARK(followed_look)->Arg(0)->Arg(10)->Arg(20'000);

}  // namespace

BENCHMARK_MAIN();
