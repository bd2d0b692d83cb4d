// The changes that the kernel's change notices do not tell, against the real serve and fcgi,
// each of which runs in a mount namespace of its own where a file of an overlay is bound over
// a site file: how soon each change shows, following the notices and with --look-every-time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "child_program.h"
#include "fcgi_client.h"
#include "pe_writer.h"
#include "raw_http_client.h"
#include "site_fixture.h"
#include "unnoticed_writes.h"

namespace agn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string versioned(std::uint16_t build) {
  return testing::make_versioned_pe({18, 0, 1, build}, {9, 8, 7, 6});
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Rewrites the file in place, as dd conv=notrunc does: same inode, no truncation.
void rewrite_in_place(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Where the overlay is made and which site file its file is bound over.
struct overlay_mount {
  std::string lower_a, lower_b, merged, file_name, over;
};

using testing::child_program;

// agngener in a private mount namespace with the overlay's file bound over a site file. A
// namespace or mount refused (no root, no overlay) is said on the first line, "skip: ...".
std::unique_ptr<child_program> namespaced_program(std::vector<std::string> args,
                                                  const overlay_mount& m) {
  const std::string options = "lowerdir=" + m.lower_a + ":" + m.lower_b;
  const std::string bound = m.merged + "/" + m.file_name;
  return std::make_unique<child_program>(
      std::move(args), child_program::error_stream::inherited, [&] {
        const auto refuse = [](const char* step) {
          std::printf("skip: %s: %s\n", step, std::strerror(errno));
          std::fflush(stdout);
          _exit(77);
        };
        if (unshare(CLONE_NEWNS) != 0) refuse("unshare");
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private /");
        if (mount("overlay", m.merged.c_str(), "overlay", MS_RDONLY, options.c_str()) != 0)
          refuse("overlay");
        if (mount(bound.c_str(), m.over.c_str(), nullptr, MS_BIND, nullptr) != 0)
          refuse("bind mount");
      });
}

std::string http_body(std::uint16_t port, const std::string& target) {
  testing::raw_connection c(port);
  if (!c.send(testing::simple_request("GET", target, port))) return {};
  const auto answer = c.read_response();
  return answer ? answer->body : std::string();
}

// One FastCGI request (responder, connection closed after it); the STDOUT stream.
std::string fcgi_body(std::uint16_t port, const std::string& path_info, const std::string& query) {
  testing::fcgi_params params = testing::launch(path_info, query);
  params["HTTP_HOST"] = "srv.example";
  params["SERVER_PORT"] = "80";
  testing::fcgi_client client(port);
  if (!client.send(testing::begin() + testing::rest_of_request(params))) return {};
  return client.answer().value_or("");
}

// How soon a change shows where the notices are followed; with --look-every-time every change
// shows at once.
enum class seen { at_once, within_the_bound, only_reading };

struct change_row {
  const char* what;
  const char* component;  // the file under ardeno/bin that the launch names
  std::uint16_t build;    // the version's last part after the change
  seen following;
  std::function<void()> change;
};

struct server_mode {
  const char* what;
  bool fcgi;
  bool reading;
};

TEST(ChangeNotices, EachChangeNoNoticeTellsShowsAsDocumented) {
  testing::site_fixture site;
  site.write_default_inis();
  const std::string bin = site.erp_root() + "/ardeno/bin";
  fs::create_directories(bin);
  overlay_mount overlay{site.root() + "/layer_a", site.root() + "/layer_b", "", "Overlay.ocx",
                        bin + "/Overlay.ocx"};
  fs::create_directories(overlay.lower_a);
  fs::create_directories(overlay.lower_b);
  write_file(overlay.lower_a + "/Overlay.ocx", versioned(1));
  write_file(overlay.over, versioned(99));  // hidden by the bind mount
  write_file(bin + "/Aio.ocx", versioned(1));
  write_file(bin + "/Mapped.ocx", versioned(1));
  testing::shared_mapping mapped(bin + "/Mapped.ocx");

  const server_mode modes[] = {{"serve", false, false},
                               {"fcgi", true, false},
                               {"serve --look-every-time", false, true},
                               {"fcgi --look-every-time", true, true}};
  std::vector<std::unique_ptr<child_program>> programs;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    overlay_mount m = overlay;
    m.merged = site.root() + "/merged" + std::to_string(i);
    fs::create_directories(m.merged);
    std::vector<std::string> args = {"agngener",  modes[i].fcgi ? "fcgi" : "serve",
                                     "--listen",  "127.0.0.1:0",
                                     "--threads", "1",
                                     "--drive",   "C=" + site.drive_c()};
    if (modes[i].reading) args.push_back("--look-every-time");
    programs.push_back(namespaced_program(args, m));
    const std::string line = programs.back()->out_line();
    if (line.starts_with("skip: ")) GTEST_SKIP() << "no private mount namespace: " << line;
    ports.push_back(child_program::port_in(line, modes[i].fcgi
                                                     ? "fastcgi on 127\\.0\\.0\\.1:([0-9]+)"
                                                     : "serving http://127\\.0\\.0\\.1:([0-9]+) "));
    ASSERT_NE(ports.back(), 0) << line;
  }
  const auto version_seen = [&](std::size_t mode, const std::string& component) {
    const std::string query = "N&C&/ardeno/bin/" + component + "&P&E";
    const std::string body =
        modes[mode].fcgi ? fcgi_body(ports[mode], "/Opcion1", query)
                         : http_body(ports[mode], "/ardenocgi/AGnGener.dll/Opcion1?" + query);
    std::smatch m;
    return std::regex_search(body, m, std::regex("#version=18\\.0\\.1\\.([0-9]+)"))
               ? std::stoi(m[1].str())
               : -1;
  };
  // Asked twice after the wait (past the settle interval of 2 s, by default): the second
  // answer is what was kept.
  const auto all_see = [&](std::initializer_list<const char*> components, int build,
                           std::chrono::milliseconds wait = 2500ms) {
    std::this_thread::sleep_for(wait);
    for (const char* component : components)
      for (std::size_t mode = 0; mode < std::size(modes); ++mode)
        for (int i = 0; i < 2; ++i)
          ASSERT_EQ(version_seen(mode, component), build) << modes[mode].what << ", " << component;
  };
  all_see({"Overlay.ocx", "Aio.ocx", "Mapped.ocx"}, 1);
  // A first write through a shared mapping changes the file's identity, but sends no notice.
  mapped.write(versioned(2));
  all_see({"Mapped.ocx"}, 2);
  // Looked at again just now (past the bound), so that what shows at once below is not the
  // bound's doing.
  all_see({"Overlay.ocx", "Aio.ocx"}, 1, 1200ms);

  const change_row rows[] = {
      {"the overlay's lower file rewritten in place", "Overlay.ocx", 2, seen::at_once,
       [&] { rewrite_in_place(overlay.lower_a + "/Overlay.ocx", versioned(2)); }},
      {"a write through Linux native AIO", "Aio.ocx", 2, seen::within_the_bound,
       [&] { testing::aio_write(bin + "/Aio.ocx", versioned(2)); }},
      {"a second write through the same shared mapping", "Mapped.ocx", 3, seen::only_reading,
       [&] { mapped.write(versioned(3)); }},
  };
  for (const auto& row : rows) row.change();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (std::size_t mode = 0; mode < std::size(modes); ++mode) {
      SCOPED_TRACE(modes[mode].what);
      const bool at_once = modes[mode].reading || row.following == seen::at_once;
      if (at_once) {
        EXPECT_EQ(version_seen(mode, row.component), row.build);
      }
    }
  }
  // Within the bound of a second, with room to spare on a loaded machine.
  for (const auto& row : rows) {
    if (row.following != seen::within_the_bound) continue;
    SCOPED_TRACE(row.what);
    for (std::size_t mode = 0; mode < std::size(modes); ++mode) {
      SCOPED_TRACE(modes[mode].what);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      int build = version_seen(mode, row.component);
      while (build != row.build && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        build = version_seen(mode, row.component);
      }
      EXPECT_EQ(build, row.build);
    }
  }
}

}  // namespace
}  // namespace agn
