// AGnGener.dll under Wine, driven by the test host that plays IIS (tests/iis/iis_host.cpp),
// against `render` of the POSIX build for the same site and request. One Wine prefix for the
// whole run: drive C: holds the suites' INI files, drive D: the site roots, the user's
// regional settings give the date stamp.
//
// Environment: AGN_WINDOWS_TREE (a build folder of the Windows build: AGnGener.dll,
// agngener.exe, iis_host.exe), AGN_OBJDUMP (that architecture's objdump), AGN_STACK_KB (the
// stack IIS gives a request thread of that bitness).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "hosts/common/request_mapping.h"
#include "page_cases.h"
#include "pe_writer.h"
#include "site_fixture.h"

namespace agn {
namespace {

namespace fs = std::filesystem;
using testing::page_case;
using testing::page_cases;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct command_result {
  int status = -1;
  std::string out;
};

// Runs a program with standard input from /dev/null and standard output captured, standard
// error into err_path when one is named; every run is bounded by timeout(1).
command_result run(std::vector<std::string> args, int seconds = 120,
                   const std::string& err_path = {}) {
  args.insert(args.begin(), {"timeout", std::to_string(seconds)});
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (!err_path.empty()) {
      const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd < 0) _exit(127);
      dup2(err_fd, STDERR_FILENO);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  command_result result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A POSIX path as a Windows program under Wine names it (drive Z: is the root).
std::string z_path(const std::string& path) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// One answer as the test host recorded it.
struct host_answer {
  int status = 0;
  int rc = 0;
  std::size_t stack = 0;
  int retries = 0;
  int writes = 0;
  int faults = 0;
  std::string bytes;  // "HTTP/1.1 " status, headers, body
};

// The request line a test host reads: what IIS would hand over for a request target.
struct isapi_request {
  std::string url, path_info, query, host, port = "8080";
};

// Where render and IIS agree on the request: only targets under the mount reach the DLL.
std::optional<isapi_request> as_isapi(const page_case& page) {
  static const std::vector<std::string> mounts{std::string(default_mount)};
  const routed_request routed = route_request("GET", page.target, page.host, "8080", mounts);
  if (routed.outcome != routed_request::kind::module) return std::nullopt;
  return isapi_request{routed.data.url, routed.data.path_info, routed.data.query,
                       routed.data.http_host, routed.data.server_port};
}

class Wine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = env_or_empty("AGN_WINDOWS_TREE");
    objdump_ = env_or_empty("AGN_OBJDUMP");
    stack_kb_ = std::atoi(env_or_empty("AGN_STACK_KB").c_str());
    if (tree_.empty() || !fs::exists(tree_ + "/AGnGener.dll")) {
      skip_reason_ = "no Windows build in AGN_WINDOWS_TREE";
      return;
    }
    if (run({"sh", "-c", "command -v wine"}).status != 0) {
      skip_reason_ = "wine is not installed";
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "agn-wine-XXXXXX").string();
    prefix_ = mkdtemp(pattern.data());
    setenv("WINEPREFIX", prefix_.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("DISPLAY");
    setenv("TZ", "UTC", 1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"wineboot", "-i"}, 240).status, 0);
    wineboot_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One wineserver for the whole suite. By itself it ends a few seconds after its last
    // client, and a host started just as it ends finds its connection reset ("recvmsg:
    // Connection reset by peer"). So the one wineboot started is waited out (it saves the
    // registry as it ends) and a persistent one takes its place until the suite's end.
    ASSERT_EQ(run({"wineserver", "-w"}, 60).status, 0);
    ASSERT_EQ(run({"sh", "-c", "wineserver -p </dev/null >/dev/null 2>&1"}, 60).status, 0);
    // The user's regional settings, which the date stamp follows on Windows.
    for (const auto& [name, value] :
         {std::pair{"sShortDate", "yyyy-MM-dd"}, std::pair{"sTimeFormat", "HH.mm.ss"}}) {
      ASSERT_EQ(run({"wine", "reg", "add", "HKCU\\Control Panel\\International", "/v", name, "/t",
                     "REG_SZ", "/d", value, "/f"})
                    .status,
                0);
    }

    site_ = new testing::site_fixture;
    testing::lay_out_page_site(*site_);
    // D: is the fixture's folder of the site roots: D:\Sitios\Erp, D:\Sitios\Rh.
    fs::create_directory_symlink(site_->drive_c(), prefix_ + "/dosdevices/d:");
    write_inis("D:\\Sitios\\Erp");
  }

  static void TearDownTestSuite() {
    if (!prefix_.empty()) {
      run({"wineserver", "-k"});
      std::error_code ignored;
      fs::remove_all(prefix_, ignored);
    }
    delete site_;
    site_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static std::string drive_c() { return prefix_ + "/drive_c"; }

  static void write_inis(const std::string& erp_root) {
    testing::write_file(drive_c() + "/ardeno.ini", "[WebSite]\r\nPath=" + erp_root + "\r\n");
    testing::write_file(drive_c() + "/pelvor.ini",
                        "[WebSite]\r\nPath=D:\\Sitios\\Rh\r\n[Viewer]\r\nType=wpf\r\n");
  }

  // render's answer for the same site, with the POSIX equivalents of the prefix's regional
  // settings, less the Server header that IIS writes itself.
  static std::string rendered(const page_case& page) {
    const std::string c = "C=" + drive_c();
    const std::string d = "D=" + site_->drive_c();
    const std::string url = "http://" + page.host + page.target;
    const char* argv[] = {"agngener",    "render",   "--drive",      c.c_str(),
                          "--drive",     d.c_str(),  "--short-date", "%Y-%m-%d",
                          "--long-time", "%H.%M.%S", url.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_cli(11, argv, out, err), 0) << err.str();
    std::string bytes = out.str();
    const std::size_t server = bytes.find("Server: agngener\r\n");
    if (server != std::string::npos && server < bytes.find("\r\n\r\n")) bytes.erase(server, 18);
    return bytes;
  }

  // Runs the test host over the requests; its answers in their order. With heap_log, Wine
  // checks the heap on every call (tails, freed blocks, the pointers handed to free) and what
  // it reports lands there.
  static std::vector<host_answer> iis(const std::vector<isapi_request>& requests,
                                      std::vector<std::string> options = {},
                                      std::string* host_out = nullptr,
                                      std::string* heap_log = nullptr) {
    const std::string requests_file = prefix_ + "/requests.txt";
    const std::string answers_file = prefix_ + "/answers.txt";
    std::string lines;
    for (const isapi_request& r : requests) {
      lines += "GET\t" + r.url + "\t" + r.path_info + "\t" + r.query + "\t" + r.host + "\t" +
               r.port + "\n";
    }
    testing::write_file(requests_file, lines);
    fs::remove(answers_file);
    std::vector<std::string> args = {"wine", tree_ + "/iis_host.exe", "--stack",
                                     std::to_string(stack_kb_)};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(),
                {z_path(tree_ + "/AGnGener.dll"), z_path(requests_file), z_path(answers_file)});
    const std::string err_file = prefix_ + "/host_err.txt";
    if (heap_log != nullptr) args.insert(args.begin(), {"env", "WINEDEBUG=-all,warn+heap"});
    const command_result host = run(args, 120, heap_log != nullptr ? err_file : std::string());
    EXPECT_EQ(host.status, 0) << host.out;
    if (host_out != nullptr) *host_out = host.out;
    if (heap_log != nullptr) {
      // The heap's reports alone, not what the host itself writes there.
      std::istringstream err(read_file(err_file));
      heap_log->clear();
      for (std::string line; std::getline(err, line);) {
        if (line.find(":heap:") != std::string::npos) *heap_log += line + "\n";
      }
    }
    return parse_answers(read_file(answers_file));
  }

  static std::vector<host_answer> parse_answers(const std::string& text) {
    std::vector<host_answer> answers;
    static const std::regex head(
        "=== [0-9]+ status=([0-9]*) rc=([0-9]+) stack=([0-9]+) retries=([0-9]+) "
        "writes=([0-9]+) faults=([0-9]+) size=([0-9]+)");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t eol = text.find('\n', at);
      if (eol == std::string::npos) break;
      std::smatch m;
      const std::string line = text.substr(at, eol - at);
      if (!std::regex_match(line, m, head)) break;
      host_answer a;
      a.status = m[1].str().empty() ? 0 : std::stoi(m[1]);
      a.rc = std::stoi(m[2]);
      a.stack = std::stoul(m[3]);
      a.retries = std::stoi(m[4]);
      a.writes = std::stoi(m[5]);
      a.faults = std::stoi(m[6]);
      const std::size_t size = std::stoul(m[7]);
      a.bytes = text.substr(eol + 1, size);
      at = eol + 1 + size + 1;
      answers.push_back(std::move(a));
    }
    return answers;
  }

  static inline std::string tree_;
  static inline std::string objdump_;
  static inline int stack_kb_ = 256;
  static inline std::string skip_reason_;
  static inline std::string prefix_;
  static inline double wineboot_seconds_ = 0;
  static inline testing::site_fixture* site_ = nullptr;
};

// Every page kind of every route, the redirect and the error pages, hostile component files
// among them, as render gives them; whether IIS hands the path information alone or after
// the extension's address. The deepest request fits in the stack IIS gives its threads.
TEST_F(Wine, EveryAnswerIsRendersByteForByte) {
  std::vector<const page_case*> cases;
  std::vector<isapi_request> requests;
  for (const page_case& page : page_cases()) {
    if (auto r = as_isapi(page)) {
      cases.push_back(&page);
      requests.push_back(*r);
    }
  }
  ASSERT_GE(requests.size(), 20u);
  for (const bool full_path_info : {false, true}) {
    SCOPED_TRACE(full_path_info ? "allowPathInfo=false" : "allowPathInfo=true");
    std::vector<std::string> options = {"--write-chunk", "300"};
    if (full_path_info) options.push_back("--full-path-info");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<host_answer> answers = iis(requests, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(answers.size(), requests.size());
    std::size_t deepest = 0;
    std::string deepest_target;
    std::string all_pages;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(cases[i]->target);
      const std::string expected = rendered(*cases[i]);
      all_pages += expected;
      EXPECT_EQ(answers[i].bytes, expected);
      EXPECT_EQ(answers[i].rc, 1);  // HSE_STATUS_SUCCESS
      EXPECT_EQ(answers[i].faults, 0);
      if (answers[i].stack > deepest) {
        deepest = answers[i].stack;
        deepest_target = cases[i]->target;
      }
    }
    // The legacy route's redirect is among them, as IIS would send it.
    EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                            [](const host_answer& a) { return a.status == 302; }));
    // The date stamps in the prefix's regional formats: seconds rounded down to even, no
    // time at midnight.
    EXPECT_NE(all_pages.find("2025-03-09_14.07.30"), std::string::npos);
    EXPECT_NE(all_pages.find("2024-11-02;"), std::string::npos);
    // The long host name was asked for again with the size the server named.
    EXPECT_GE(answers.back().retries, 1);
    // Slow writes: the bodies arrived in several WriteClient calls, some taking nothing.
    EXPECT_GT(std::max_element(answers.begin(), answers.end(),
                               [](auto& a, auto& b) { return a.writes < b.writes; })
                  ->writes,
              3);
    EXPECT_LT(deepest, static_cast<std::size_t>(stack_kb_) * 1024) << deepest_target;
    std::printf(
        "[ wine ] %zu requests in one host run: %.2f s (wineboot %.2f s); deepest stack "
        "%zu bytes of %d KiB (%s)\n",
        answers.size(), seconds, wineboot_seconds_, deepest, stack_kb_, deepest_target.c_str());
    RecordProperty("deepest_stack_bytes", static_cast<int>(deepest));
  }
}

// 33 requests at once, 32 of them held inside the module while WriteClient waits: the 33rd
// is refused with the pool message; TerminateExtension, called while the 32 are held, waits
// for them, and each of them still gets its whole page.
TEST_F(Wine, TheThirtyThirdConcurrentRequestIsRefused) {
  const page_case page{"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Prog.ocx&N&M"};
  const std::vector<isapi_request> requests(33, *as_isapi(page));
  std::string host_out;
  const std::vector<host_answer> answers =
      iis(requests, {"--concurrent", "--hold", "32", "--terminate-held"}, &host_out);
  ASSERT_EQ(answers.size(), 33u);
  const std::string expected = rendered(page);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(answers[i].bytes, expected) << i;
  EXPECT_EQ(answers[32].status, 500);
  EXPECT_NE(answers[32].bytes.find(
                "Maximum number of concurrent connections exceeded.  Please try again later"),
            std::string::npos)
      << answers[32].bytes;
  EXPECT_NE(host_out.find("terminate waited=1 returned=1"), std::string::npos) << host_out;
}

// Every thread that served a request ends, and the extension with it, without a heap fault:
// a per-thread object destroyed after its storage has gone frees whatever the freed block
// holds by then, usually harmless and now and then a live block of another thread. Wine's heap
// checks report each such free, so a single run shows what the crash shows once in many.
TEST_F(Wine, RequestThreadsEndWithoutHeapFaults) {
  const page_case page{"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Prog.ocx&N&M"};
  const std::vector<isapi_request> requests(33, *as_isapi(page));
  std::string host_out;
  std::string heap_log;
  const std::vector<host_answer> answers =
      iis(requests, {"--concurrent", "--hold", "32", "--terminate-held"}, &host_out, &heap_log);
  ASSERT_EQ(answers.size(), 33u) << host_out;
  const std::string expected = rendered(page);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(answers[i].bytes, expected) << i;
  EXPECT_EQ(answers[32].status, 500);
  EXPECT_EQ(heap_log, "");
}

// IIS calls the extension from many threads at once: 32 requests of every kind together,
// as many as the pool serves, each get the page render gives for it.
TEST_F(Wine, ConcurrentRequestsEachGetTheirOwnPage) {
  std::vector<const page_case*> cases;
  std::vector<isapi_request> requests;
  for (std::size_t i = 0; requests.size() < 32; ++i) {
    const page_case& page = page_cases()[i % page_cases().size()];
    if (auto r = as_isapi(page)) {
      cases.push_back(&page);
      requests.push_back(*r);
    }
  }
  const std::vector<host_answer> answers = iis(requests, {"--concurrent"});
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].bytes, rendered(*cases[i])) << cases[i]->target;
  }
}

// A site root longer than MAX_PATH works as on the POSIX build.
TEST_F(Wine, ASiteRootBeyondMaxPathWorks) {
  std::string relative = "c/Largo";
  std::string windows = "D:\\Largo";
  while (windows.size() < 300) {
    relative += "/Carpeta_de_un_nombre_bastante_largo";
    windows += "\\Carpeta_de_un_nombre_bastante_largo";
  }
  site_->add_versioned(relative + "/ardeno/bin/Prog.ocx", {18, 4, 0, 2});
  write_inis(windows);
  const page_case page{"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Prog.ocx&N&M"};
  const std::vector<host_answer> answers = iis({*as_isapi(page)});
  const std::string expected = rendered(page);
  write_inis("D:\\Sitios\\Erp");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(expected.find("#version=18.4.0.2"), std::string::npos) << expected;
  EXPECT_EQ(answers[0].bytes, expected);
}

// What an administrator sees at a command prompt is what the POSIX program prints.
TEST_F(Wine, VersionAtTheCommandPromptIsThePosixOne) {
  site_->add_versioned("c/Sitios/Erp/bin/Nomina.ocx", {14, 0, 0, 5});
  const std::vector<std::string> files = {
      "D:\\Sitios\\Erp\\bin\\Nomina.ocx", "D:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
      "D:\\Sitios\\Erp\\ardeno\\bin\\Bucle.ocx", "D:\\Sitios\\Erp\\ardeno\\bin\\NoExiste.ocx"};
  std::vector<std::string> args = {"wine", tree_ + "/agngener.exe", "version"};
  args.insert(args.end(), files.begin(), files.end());
  const command_result windows = run(args);
  std::string printed = windows.out;
  printed.erase(std::remove(printed.begin(), printed.end(), '\r'), printed.end());

  const std::string d = "D=" + site_->drive_c();
  std::vector<const char*> argv = {"agngener", "version", "--drive", d.c_str()};
  for (const auto& f : files) argv.push_back(f.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_cli(static_cast<int>(argv.size()), argv.data(), out, err);
  EXPECT_EQ(windows.status, status);
  EXPECT_EQ(printed, out.str());
  EXPECT_TRUE(printed.starts_with("14.0.0.5\n18.0.1.1\n")) << printed;
}

// What IIS loads needs nothing beyond Windows itself, and offers IIS nothing but the three
// entry points, undecorated.
TEST_F(Wine, TheDllImportsOnlyWindowsAndExportsTheThreeEntryPoints) {
  const std::set<std::string> system_dlls = {
      "kernel32.dll", "user32.dll", "advapi32.dll", "version.dll", "ws2_32.dll",  "msvcrt.dll",
      "shell32.dll",  "ole32.dll",  "bcrypt.dll",   "ntdll.dll",   "mswsock.dll", "crypt32.dll"};
  for (const std::string file : {"AGnGener.dll", "agngener.exe"}) {
    SCOPED_TRACE(file);
    const command_result dump = run({objdump_, "-p", tree_ + "/" + file});
    ASSERT_EQ(dump.status, 0);
    std::set<std::string> imported;
    static const std::regex dll_name("\tDLL Name: (\\S+)");
    for (std::sregex_iterator it(dump.out.begin(), dump.out.end(), dll_name), end; it != end;
         ++it) {
      std::string name = (*it)[1];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      imported.insert(name);
    }
    EXPECT_TRUE(imported.count("kernel32.dll"));
    for (const std::string& name : imported) EXPECT_TRUE(system_dlls.count(name)) << name;
    if (file != "AGnGener.dll") continue;
    std::vector<std::string> exported;
    const std::size_t table = dump.out.find("[Ordinal/Name Pointer] Table");
    ASSERT_NE(table, std::string::npos);
    static const std::regex export_name("\\[ *[0-9]+\\] (\\S+)");
    std::istringstream lines(dump.out.substr(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, export_name)) break;
      exported.push_back(m[1]);
    }
    EXPECT_EQ(exported, (std::vector<std::string>{"GetExtensionVersion", "HttpExtensionProc",
                                                  "TerminateExtension"}));
  }
}

// The DLL's size lies in the range docs/IIS.md gives for its architecture ("the x64 DLL is
// between A and B bytes", "the x86 DLL between C and D bytes").
TEST_F(Wine, TheDllSizeIsInTheRangeTheDocsGive) {
  std::ifstream doc(AGN_SOURCE_DIR "/docs/IIS.md");
  ASSERT_TRUE(doc) << "docs/IIS.md";
  std::string text((std::istreambuf_iterator<char>(doc)), {});
  std::replace(text.begin(), text.end(), '\n', ' ');
  const command_result header = run({objdump_, "-f", tree_ + "/AGnGener.dll"});
  ASSERT_EQ(header.status, 0);
  const std::string arch = header.out.find("pei-x86-64") != std::string::npos ? "x64" : "x86";
  const std::regex range(arch + " DLL (?:is )?between ([0-9,]+) and ([0-9,]+) bytes");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, range))
      << "docs/IIS.md gives no size for the " << arch << " DLL";
  const auto number = [](std::string digits) {
    std::erase(digits, ',');
    return std::stoull(digits);
  };
  const auto size = fs::file_size(tree_ + "/AGnGener.dll");
  EXPECT_GE(size, number(m[1])) << arch;
  EXPECT_LE(size, number(m[2])) << arch;
}

// The platform layer's own checks, where the DLL runs.
TEST_F(Wine, TheWin32PlatformChecksPass) {
  if (!fs::exists(tree_ + "/win32_platform_test.exe")) GTEST_SKIP() << "not built";
  const command_result checks = run({"wine", tree_ + "/win32_platform_test.exe"});
  EXPECT_EQ(checks.status, 0) << checks.out;
}

}  // namespace
}  // namespace agn
