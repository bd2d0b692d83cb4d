// What one request costs inside the module, from request_data to the answer's bytes, on a
// settled site whose caches are warm; what each page costs to render from fields already
// filled (no file looked at); and the pieces: the query decoder, the INI reader, the version
// reader, each on bytes in memory and through the files. Every figure counts the heap
// allocations made per iteration ("allocs"), by a counting operator new in this program.
//
// Reference in the same run: converting a page of the same size to the code page, the least
// any answer costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "cache/file_caches.h"
#include "framework/web_request.h"
#include "framework/web_response.h"
#include "pe_writer.h"
#include "platform/file_version.h"
#include "platform/profile_ini.h"
#include "shell/AGnGenerDmwImp.h"
#include "site_fixture.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair a malloc it sees with a delete it inlines.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace agn;
using namespace agn::testing;

// Heap allocations per iteration of the loop that ran since start.
struct allocation_count {
  std::uint64_t start = allocations.load();
  void report(benchmark::State& state) const {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start) /
                                                  static_cast<double>(state.iterations()));
  }
};

struct demo_site {
  demo_site() {
    site.write_default_inis("activex");
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.ocx", {18, 0, 1, 1});
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 2, 0, 3});
    site.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
    site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
    std::string ini = "[Otra]\r\n";
    for (int i = 0; i < 10'000; ++i) ini += "Clave" + std::to_string(i) + "=Valor\r\n";
    site.add_plain("c/grande.ini", ini + "[WebSite]\r\nPath=C:\\Sitios\\Erp\r\n");
    // Files just written are read afresh until they have settled; measure a settled site.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  site_fixture site;
};

demo_site& shared_site() {
  static demo_site s;
  return s;
}

const request_line erp_activex{.path_info = "/Opcion1",
                               .query = "Nomina&CID&/ardeno/bin/Prog.ocx&Nomina+Mensual&MP"};
const request_line erp_xbap{.path_info = "/Opcion3",
                            .query = "Nomina&CID&/ardeno/bin/Xbap.ocx&Nomina&MP&crit"};
const request_line hr_activex{.path_info = "/Opcion2",
                              .query = "Nomina&/nomina/bin/Nomina&Nomina&MP&P=x"};
const request_line hr_xbap{.path_info = "/Opcion4", .query = "Nomina&/nomina/bin/Nomina&Nomina&MP"};
const request_line legacy_page{.path_info = "/Opcion",
                               .query = "Nomina&CID&/ardeno/bin/Prog.ocx&Nomina&1"};
const request_line legacy_redirect{.path_info = "/Opcion",
                                   .query = "Nomina&CID&/ardeno/bin/Xbap.ocx&Nomina.&MP"};
const request_line error_route{.path_info = "/Otra", .query = "x=1"};

// following: as serve and fcgi run, repeated looks at unchanged files answered from the
// change notices; otherwise every request looks at its files (as for a path through a link).
// reading: as --look-every-time runs, every request also reads its files, keeping nothing.
void run(benchmark::State& state, const request_line& line, bool following = true,
         bool reading = false) {
  host_environment env = shared_site().site.environment();
  env.files.follow_changes(following);
  if (reading) env.caches = file_caches::reading_every_time();
  web_application app(env, 1);
  const request_data data = make_request(line);
  app.handle(data);  // the caches' first reading
  std::size_t bytes = 0;
  const allocation_count count;
  for (auto _ : state) {
    const http_answer answer = app.handle(data);
    bytes += answer.body.size();
    benchmark::DoNotOptimize(answer.body.data());
  }
  count.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Request_Error(benchmark::State& s) {
  run(s, error_route);
}
void BM_Request_ErpActiveX(benchmark::State& s) {
  run(s, erp_activex);
}
void BM_Request_ErpXbap(benchmark::State& s) {
  run(s, erp_xbap);
}
void BM_Request_ErpXbapLooking(benchmark::State& s) {
  run(s, erp_xbap, false);
}
void BM_Request_ErpXbapReading(benchmark::State& s) {
  run(s, erp_xbap, false, true);
}
void BM_Request_HrActiveX(benchmark::State& s) {
  run(s, hr_activex);
}
void BM_Request_HrActiveXLooking(benchmark::State& s) {
  run(s, hr_activex, false);
}
void BM_Request_HrActiveXReading(benchmark::State& s) {
  run(s, hr_activex, false, true);
}
void BM_Request_HrXbap(benchmark::State& s) {
  run(s, hr_xbap);
}
void BM_Request_LegacyPage(benchmark::State& s) {
  run(s, legacy_page);
}
void BM_Request_LegacyRedirect(benchmark::State& s) {
  run(s, legacy_redirect);
}
BENCHMARK(BM_Request_Error);
BENCHMARK(BM_Request_ErpActiveX);
BENCHMARK(BM_Request_ErpXbap);
BENCHMARK(BM_Request_ErpXbapLooking);
BENCHMARK(BM_Request_ErpXbapReading);
BENCHMARK(BM_Request_HrActiveX);
BENCHMARK(BM_Request_HrActiveXLooking);
BENCHMARK(BM_Request_HrActiveXReading);
BENCHMARK(BM_Request_HrXbap);
BENCHMARK(BM_Request_LegacyPage);
BENCHMARK(BM_Request_LegacyRedirect);

// A page from the fields a launch left, converted to the code page: the render alone, as a
// request makes it, into the content its instance keeps and then into a new answer body.
void render(benchmark::State& state, const request_line& line,
            page_producer<TAGnGenerDmw> TAGnGenerDmw::*producer) {
  const host_environment env = shared_site().site.environment();
  TAGnGenerDmw module(env);
  const request_data data = make_request(line);
  web_request request(data, *env.ansi);
  web_response response;
  module.dispatch(request, response);
  std::string content;
  const allocation_count count;
  for (auto _ : state) {
    content.clear();
    (module.*producer).content(content);
    std::string page;
    env.ansi->narrow_append(page, content);
    benchmark::DoNotOptimize(page.data());
  }
  count.report(state);
}

void BM_Render_ErpActiveX(benchmark::State& s) {
  render(s, erp_activex, &TAGnGenerDmw::PPrOpcion1);
}
void BM_Render_ErpXbap(benchmark::State& s) {
  render(s, erp_xbap, &TAGnGenerDmw::PPrOpcion3);
}
void BM_Render_HrActiveX(benchmark::State& s) {
  render(s, hr_activex, &TAGnGenerDmw::PPrOpcion2);
}
void BM_Render_HrXbap(benchmark::State& s) {
  render(s, hr_xbap, &TAGnGenerDmw::PPrOpcion4);
}
void BM_Render_Legacy(benchmark::State& s) {
  render(s, legacy_page, &TAGnGenerDmw::PPrOpcion);
}
void BM_Render_Error(benchmark::State& s) {
  render(s, error_route, &TAGnGenerDmw::PPrError);
}
BENCHMARK(BM_Render_ErpActiveX);
BENCHMARK(BM_Render_ErpXbap);
BENCHMARK(BM_Render_HrActiveX);
BENCHMARK(BM_Render_HrXbap);
BENCHMARK(BM_Render_Legacy);
BENCHMARK(BM_Render_Error);

void BM_ReferenceCopyPage(benchmark::State& state) {
  web_application app(shared_site().site.environment(), 1);
  const std::string page = body_text(app.handle(make_request(erp_activex)));
  const auto ansi = code_page::open("windows-1252");
  const allocation_count count;
  for (auto _ : state) {
    std::string copy = ansi->narrow(page);
    benchmark::DoNotOptimize(copy.data());
  }
  count.report(state);
}
BENCHMARK(BM_ReferenceCopyPage);

void BM_QueryDecode(benchmark::State& state) {
  const auto ansi = code_page::open("windows-1252");
  const std::string query =
      "N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual"
      "&EMP=01&A%D1O=2026&S=abc";
  const allocation_count count;
  for (auto _ : state) benchmark::DoNotOptimize(decode_query(query, *ansi));
  count.report(state);
}
BENCHMARK(BM_QueryDecode);

// The same query into the items a module instance keeps, as a request decodes it.
void BM_QueryDecodeKept(benchmark::State& state) {
  const auto ansi = code_page::open("windows-1252");
  const std::string query =
      "N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual"
      "&EMP=01&A%D1O=2026&S=abc";
  query_items items;
  items.decode(query, *ansi);  // the memory a warm instance has
  const allocation_count count;
  for (auto _ : state) {
    items.decode(query, *ansi);
    benchmark::DoNotOptimize(items.size());
  }
  count.report(state);
}
BENCHMARK(BM_QueryDecodeKept);

// The INI reader on bytes in memory: the suites' small file, and one of 10,000 lines whose key
// comes last.
void ini_lookup(benchmark::State& state, const std::string& bytes) {
  const auto ansi = code_page::open("windows-1252");
  const allocation_count count;
  for (auto _ : state)
    benchmark::DoNotOptimize(profile_lookup(bytes, *ansi, "WebSite", "Path", ""));
  count.report(state);
}
void BM_IniLookup_Small(benchmark::State& s) {
  ini_lookup(s, "[WebSite]\r\nPath=D:\\Sitios\\Erp\r\n\r\n[Viewer]\r\nType=activex\r\n");
}
void BM_IniLookup_10000Lines(benchmark::State& s) {
  std::string ini = "[Otra]\r\n";
  for (int i = 0; i < 10'000; ++i) ini += "Clave" + std::to_string(i) + "=Valor\r\n";
  ini_lookup(s, ini + "[WebSite]\r\nPath=D:\\Sitios\\Erp\r\n");
}
BENCHMARK(BM_IniLookup_Small);
BENCHMARK(BM_IniLookup_10000Lines);

// Through the files: read each time (no cache), and through the caches (a stat, then the
// remembered value).
void ini_file(benchmark::State& state, const char* file, bool cached) {
  const host_environment env = shared_site().site.environment();
  file_caches caches;
  const allocation_count count;
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile_string(cached ? &caches : nullptr, env.files, *env.ansi,
                                            "WebSite", "Path", "", file));
  }
  count.report(state);
}
void BM_IniFile_Small_Uncached(benchmark::State& s) {
  ini_file(s, "c:\\ardeno.ini", false);
}
void BM_IniFile_Small_Cached(benchmark::State& s) {
  ini_file(s, "c:\\ardeno.ini", true);
}
void BM_IniFile_10000Lines_Uncached(benchmark::State& s) {
  ini_file(s, "c:\\grande.ini", false);
}
void BM_IniFile_10000Lines_Cached(benchmark::State& s) {
  ini_file(s, "c:\\grande.ini", true);
}
BENCHMARK(BM_IniFile_Small_Uncached);
BENCHMARK(BM_IniFile_Small_Cached);
BENCHMARK(BM_IniFile_10000Lines_Uncached);
BENCHMARK(BM_IniFile_10000Lines_Cached);

void BM_VersionRead_Memory(benchmark::State& state) {
  const std::string pe = make_versioned_pe({18, 0, 1, 1}, {9, 8, 7, 6});
  const allocation_count count;
  for (auto _ : state) benchmark::DoNotOptimize(read_file_version(pe));
  count.report(state);
}
BENCHMARK(BM_VersionRead_Memory);

void version_file(benchmark::State& state, bool cached) {
  const host_environment env = shared_site().site.environment();
  file_caches caches;
  const allocation_count count;
  for (auto _ : state) {
    benchmark::DoNotOptimize(file_version_of(cached ? &caches : nullptr, env.files,
                                             "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx"));
  }
  count.report(state);
}
void BM_VersionFile_Uncached(benchmark::State& s) {
  version_file(s, false);
}
void BM_VersionFile_Cached(benchmark::State& s) {
  version_file(s, true);
}
BENCHMARK(BM_VersionFile_Uncached);
BENCHMARK(BM_VersionFile_Cached);

}  // namespace

BENCHMARK_MAIN();
