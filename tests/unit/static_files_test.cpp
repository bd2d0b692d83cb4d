// The site's static files: what a mount serves, and every way out of a mount refused.
#include "hosts/http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "answer_headers.h"

namespace {

namespace fs = std::filesystem;
using agn::http_answer;
using agn::parse_static_mount;
using agn::static_content_type;
using agn::static_files;

using agn::testing::header;

// Creates the missing folders first, since a stream can't. The temporary stream is closed when the
// statement ends, so the bytes are there for the next request.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// site/ holds the served files; outside/ sits beside it and must never be reached.
class StaticFiles : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test's name, so tests that run side by side don't
  // share a tree.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agn_static_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left under the same name; an existing link or pipe would
    // make the calls below fail.
    fs::remove_all(dir_);
    const fs::path site = dir_ / "site";
    write(site / "img/bar.png", "PNG");
    write(site / "img/.hidden", "secret");
    write(site / "img/sub/style.css", "b{}");
    write(site / "viewer.html", "<p>viewer</p>");
    write(dir_ / "outside/secret.txt", "secret");
    // A relative link is resolved from the folder it lies in, so this one leads to
    // site/img/bar.png and stays inside. The next two point to outside/ by absolute path.
    fs::create_symlink("img/bar.png", site / "link_in.png");
    fs::create_symlink(dir_ / "outside/secret.txt", site / "link_out.txt");
    fs::create_symlink(dir_ / "outside", site / "dir_out");
    // Opening a pipe for reading normally blocks until a writer comes. No writer ever does here,
    // so a server that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((site / "pipe.txt").c_str(), 0600), 0);
    // Done last, because static_files throws when the path of a mount doesn't exist. /site/deep
    // lies under /site to test which one wins, and the last mount gives a single file a URL of its
    // own.
    files_ = static_files(std::vector<agn::static_mount>{
        {"/img", (site / "img").string()},
        {"/site", site.string()},
        {"/site/deep", (site / "img").string()},
        {"/cgi/SolvaneViewer.xbap", (site / "viewer.html").string()}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  static_files files_;
};

TEST_F(StaticFiles, ServesWhatIsInsideAndRefusesEveryWayOut) {
  struct row {
    std::string_view method;
    std::string_view path;
    // 404 and 0 differ: 404 is a path under a mount that can't be served, such as "/img", and 0
    // means no answer at all, so the caller may try something else. "/imgs/bar.png" gives 0, as a
    // mount ends at a whole name, and so does a path that goes on below a file's mount. 405 comes
    // before the file is looked up: DELETE of a missing file gets it too.
    int status;  // 0: no mount covers the path
    std::string_view type;
    std::string_view body;
  };
  const row rows[] = {
      {"GET", "/img/bar.png", 200, "image/png", "PNG"},
      {"GET", "/IMG/bar.png", 200, "image/png", "PNG"},  // the URL as the mounts match it
      {"GET", "//img//bar.png", 200, "image/png", "PNG"},
      {"GET", "/img/sub/style.css", 200, "text/css", "b{}"},
      {"HEAD", "/img/bar.png", 200, "image/png", ""},
      {"GET", "/site/deep/bar.png", 200, "image/png", "PNG"},  // the longest mount wins
      {"GET", "/site/link_in.png", 200, "image/png", "PNG"},   // a link that stays inside
      {"GET", "/cgi/SolvaneViewer.xbap", 200, "text/html", "<p>viewer</p>"},
      {"GET", "/cgi/solvaneviewer.XBAP", 200, "text/html", "<p>viewer</p>"},
      {"GET", "/img/BAR.png", 404, "", ""},  // names under a mount are exact
      {"GET", "/img/missing.png", 404, "", ""},
      {"GET", "/img/../viewer.html", 404, "", ""},
      {"GET", "/img/./bar.png", 404, "", ""},
      {"GET", "/img/sub/..", 404, "", ""},
      {"GET", "/img/.hidden", 404, "", ""},
      {"GET", "/img/sub\\..\\bar.png", 404, "", ""},
      {"GET", "/img/c:bar.png", 404, "", ""},
      {"GET", "/img/bar.png\x01", 404, "", ""},
      {"GET", "/img", 404, "", ""},  // a folder is never listed
      {"GET", "/img/sub/", 404, "", ""},
      {"GET", "/site/link_out.txt", 404, "", ""},
      {"GET", "/site/dir_out/secret.txt", 404, "", ""},
      {"GET", "/site/pipe.txt", 404, "", ""},  // and opening it does not wait for a writer
      {"POST", "/img/bar.png", 405, "", ""},
      {"DELETE", "/img/missing.png", 405, "", ""},
      {"GET", "/cgi/SolvaneViewer.xbap/more", 0, "", ""},
      {"GET", "/cgi/other.xbap", 0, "", ""},
      {"GET", "/", 0, "", ""},
      {"GET", "/imgs/bar.png", 0, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    const std::optional<http_answer> answer = files_.answer_for(r.method, r.path);
    if (r.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, r.status);
    if (r.status == 200) {
      // The type follows the file on disk, not the URL: the .xbap address serves viewer.html and
      // so gives text/html.
      EXPECT_EQ(header(*answer, "Content-Type"), r.type);
      EXPECT_EQ(answer->body, r.body);
      // HEAD sends no body but must state the length GET would have. Its only row asks for
      // bar.png, whose content "PNG" is 3 bytes.
      EXPECT_EQ(header(*answer, "Content-Length"),
                r.method == "HEAD" ? "3" : std::to_string(r.body.size()));
      EXPECT_EQ(header(*answer, "X-Content-Type-Options"), "nosniff");
    } else {
      // Both .hidden and the file in outside/ hold the word "secret", so a refusal that carried
      // their text would show here.
      EXPECT_EQ(answer->body.find("secret"), std::string::npos);
    }
    if (r.status == 405) {
      EXPECT_EQ(header(*answer, "Allow"), "GET, HEAD");
    }
  }
}

TEST_F(StaticFiles, SeesFilesChangedAfterStartUp) {
  // files_ was built in SetUp, before this file existed, so a list of names taken at start-up
  // would miss it.
  write(dir_ / "site/img/new.gif", "GIF89a");
  const std::optional<http_answer> answer = files_.answer_for("GET", "/img/new.gif");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(header(*answer, "Content-Type"), "image/gif");
  // A link swapped in for a served file after start-up still cannot lead out.
  fs::remove(dir_ / "site/img/bar.png");
  // The name is one that was served before; only its target is new. The check for leaving the
  // mount therefore has to be made for each request.
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "site/img/bar.png");
  EXPECT_EQ(files_.answer_for("GET", "/img/bar.png")->status, 404);
}

TEST(StaticContentType, ByExtensionWithoutRegardToCase) {
  // Only the last extension counts, so "Nomina.exe.deploy" is judged by "deploy". A dot in a
  // folder name is none: "/srv/img.d/README" falls back to application/octet-stream, as do unknown
  // endings.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"index.HTML", "text/html"},
      {"a.htm", "text/html"},
      {"site.css", "text/css"},
      {"app.js", "text/javascript"},
      {"BarraSuperior.png", "image/png"},
      {"x.GIF", "image/gif"},
      {"p.jpg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"logo.svg", "image/svg+xml"},
      {"SolvaneViewer.xbap", "application/x-ms-xbap"},
      {"SolvaneViewer.exe.manifest", "application/manifest"},
      {"list.xml", "application/xml"},
      {"Nomina.exe.deploy", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"/srv/img.d/README", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(static_content_type(name), type) << name;
}

TEST(StaticMount, ParsesUrlAndPathAndNamesWhatIsWrong) {
  // Split at the first "=", so a path may contain others: "/srv/erp/img=1" stays whole.
  const agn::static_mount m = parse_static_mount("/ardeno/img=/srv/erp/img=1");
  EXPECT_EQ(m.url, "/ardeno/img");
  EXPECT_EQ(m.path, "/srv/erp/img=1");
  // In turn: no leading slash, no "=", no path, no URL, a ".." component, and a component that
  // begins with a dot.
  for (const char* bad : {"img=/srv", "/img", "/img=", "=/srv", "/a/../b=/srv", "/.git=/srv"}) {
    EXPECT_THROW(parse_static_mount(bad), std::invalid_argument) << bad;
  }
  const std::vector<agn::static_mount> missing{{"/img", "/nonexistent/agn/folder"}};
  // Existence is checked on construction, not by the parser. The braces matter: with parentheses
  // the statement would declare a new variable named missing, and nothing would throw.
  EXPECT_THROW(static_files{missing}, std::invalid_argument);
}

}  // namespace
