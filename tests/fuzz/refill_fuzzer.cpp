// Fuzzes the refilled answer that serve keeps per connection: a run of hostile requests on
// every route goes through two applications of one instance each, one answering into a fresh
// answer every time, the other into the same answer object, request after request (and input
// after input). Property: each refilled answer is the fresh one, field for field and byte for
// byte on the wire; nothing of an earlier answer (a header, a Location, a failure, a longer
// body) survives into a later one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "hosts/common/answer_writer.h"
#include "launch_site.h"
#include "shell/application.h"
#include "site_fixture.h"

namespace {

using agn::testing::site_fixture;

struct twins {
  site_fixture files;
  std::unique_ptr<agn::web_application> fresh;
  std::unique_ptr<agn::web_application> refilled;
  agn::http_answer kept;  // refilled from every request of every input

  twins() {
    files.write_default_inis();
    agn::fuzz::add_launch_files(files);
    // One instance each: what an instance keeps between requests is the same in both, as
    // both see the same requests in the same order.
    fresh = std::make_unique<agn::web_application>(files.environment(), 1);
    refilled = std::make_unique<agn::web_application>(files.environment(), 1);
  }
};

[[noreturn]] void fail(const char* what, const agn::request_data& data, std::string_view fresh,
                       std::string_view refilled) {
  std::fprintf(stderr,
               "refill_fuzzer: %s for %s?%s\n--- fresh ---\n%.*s\n--- refilled ---\n%.*s\n--- "
               "end ---\n",
               what, data.path_info.c_str(), data.query.c_str(), static_cast<int>(fresh.size()),
               fresh.data(), static_cast<int>(refilled.size()), refilled.data());
  std::abort();
}

// One record: its first byte picks the route (low four bits) and the request's variant (a
// mount with a character beyond ASCII, another Host and port); the rest is the query.
agn::request_data request_of(std::string_view record) {
  static constexpr std::string_view routes[] = {"/Opcion",  "/Opcion1",      "/Opcion2",
                                                "/Opcion3", "/Opcion4",      "/Opcion5",
                                                "/Opcion6", "/CerrarSesion", "/Otra"};
  const auto pick = static_cast<unsigned char>(record[0]);
  agn::request_data data;
  data.url = (pick & 0x10) ? "/ard\xE9nocgi/AGnGener.dll" : "/ardenocgi/AGnGener.dll";
  data.path_info = std::string(routes[(pick & 0x0F) % std::size(routes)]);
  data.query = std::string(record.substr(1));
  data.http_host = (pick & 0x20) ? "otro.example:8443" : "srv:8080";
  data.server_port = (pick & 0x20) ? "8443" : "8080";
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  static twins t;
  std::string_view input(reinterpret_cast<const char*>(raw), size);
  // Records end at NUL; at most 16 a run, so that one input stays quick.
  for (int n = 0; n < 16 && !input.empty(); ++n) {
    const std::size_t end = input.find('\0');
    const std::string_view record = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (record.empty()) continue;

    const agn::request_data data = request_of(record);
    const agn::http_answer fresh = t.fresh->handle(data);
    t.refilled->handle(data, t.kept);
    const std::string fresh_bytes = agn::answer_bytes(fresh, agn::wire_options{});
    const std::string kept_bytes = agn::answer_bytes(t.kept, agn::wire_options{});
    if (kept_bytes != fresh_bytes) fail("the bytes differ", data, fresh_bytes, kept_bytes);
    if (t.kept.route != fresh.route) fail("the route differs", data, fresh.route, t.kept.route);
    if (t.kept.failure != fresh.failure || t.kept.failure_message != fresh.failure_message) {
      fail("the failure differs", data, fresh.failure_message, t.kept.failure_message);
    }
  }
  return 0;
}
