// What one request costs inside the module, from request_data to the answer's bytes, beside a
// reference measured in the same run: copying and converting a page of the same size, the
// least any answer costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "site_fixture.h"

namespace {

using namespace agn;
using namespace agn::testing;

struct demo_site {
  demo_site() {
    site.write_default_inis("activex");
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.ocx", {18, 0, 1, 1});
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 2, 0, 3});
    site.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
    site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
    // Folders just written are read afresh until they have settled; measure a settled site.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  site_fixture site;
};

demo_site& shared_site() {
  static demo_site s;
  return s;
}

void run(benchmark::State& state, const request_line& line) {
  web_application app(shared_site().site.environment(), 1);
  const request_data data = make_request(line);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const http_answer answer = app.handle(data);
    bytes += answer.body.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ReferenceCopyPage(benchmark::State& state) {
  web_application app(shared_site().site.environment(), 1);
  const std::string page = body_text(app.handle(make_request(
      {.path_info = "/Opcion1", .query = "Nomina&CID&/ardeno/bin/Prog.ocx&Nomina&MP"})));
  const auto ansi = code_page::open("windows-1252");
  for (auto _ : state) {
    std::string copy = ansi->narrow(page);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ReferenceCopyPage);

void BM_ErrorRoute(benchmark::State& state) {
  run(state, {.path_info = "/Otra", .query = "x=1"});
}
BENCHMARK(BM_ErrorRoute);

void BM_ErpActiveXPage(benchmark::State& state) {
  run(state,
      {.path_info = "/Opcion1", .query = "Nomina&CID&/ardeno/bin/Prog.ocx&Nomina+Mensual&MP"});
}
BENCHMARK(BM_ErpActiveXPage);

void BM_ErpXbapPage(benchmark::State& state) {
  run(state, {.path_info = "/Opcion3", .query = "Nomina&CID&/ardeno/bin/Xbap.ocx&Nomina&MP&crit"});
}
BENCHMARK(BM_ErpXbapPage);

void BM_HrActiveXPage(benchmark::State& state) {
  run(state, {.path_info = "/Opcion2", .query = "Nomina&/nomina/bin/Nomina&Nomina&MP&P=x"});
}
BENCHMARK(BM_HrActiveXPage);

}  // namespace

BENCHMARK_MAIN();
