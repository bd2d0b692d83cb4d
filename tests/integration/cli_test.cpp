// The agngener command line: help and version, exit statuses and messages, the version
// subcommand, and the program itself serving until SIGTERM.
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <regex>
#include <sstream>

#include "child_program.h"
#include "cli_runner.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

using testing::cli_result;
using testing::run;

// Each row runs the command line in this process through run and looks for every mention on its
// own, so neither the order nor the text around the words matters. An option missing from its row
// goes unnoticed, so a new one has to be added here to be covered.
TEST(Cli, HelpAndVersionTellWhatThereIs) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  // The version row carries the line end, so nothing may follow the number on its line. Literals
  // are joined there, which needs AGN_PROJECT_VERSION to be a string literal.
  const row rows[] = {
      {{"--version"}, {"agngener " AGN_PROJECT_VERSION "\n"}},
      {{"--help"}, {"serve", "render", "version", "--version"}},
      {{"serve", "--help"},
       {"--listen",          "--threads",        "--header-timeout", "--idle-timeout",
        "--max-connections", "--body-limit",     "--access-log",     "--demo-index",
        "--tls-listen",      "--tls-cert",       "--tls-key",        "--trusted-proxy",
        "--public-port",     "--drain-timeout",  "--drive",          "--mount",
        "--codepage",        "--short-date",     "--long-time",      "--pool",
        "--config",          "--look-every-time"}},
      {{"render", "--help"}, {"URL", "--drive", "--config", "curl -i"}},
      {{"version", "--help"}, {"FILE", "--drive"}},
  };
  for (const row& r : rows) {
    // The trace names the failing row by its arguments, as all rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const cli_result got = run(r.args);
    EXPECT_EQ(got.status, 0);
    for (const auto& word : r.mentions) EXPECT_NE(got.out.find(word), std::string::npos) << word;
  }
}

// Every mistake on the command line ends with status 2, nothing on standard output and a
// message that names the mistake and says what to do.
TEST(Cli, WhatCannotBeReadEndsWithStatusTwoAndAMessage) {
  // Kept once because several rows expect the full list at the end of their message. A subcommand
  // added, renamed or moved in that list changes this string.
  const std::string subcommands = "the subcommands are serve, fcgi, cgi, render, version, check";
  // A row passes when its text is found anywhere in the message, so some rows give a whole
  // sentence and others just the option's name. The values sit just past a limit where there is
  // one: port 99999 is above 65535, /33 is above the 32 bits of an IPv4 address, and "/" with 120
  // letters makes a path of 121 bytes against the 107 allowed. C=/a and c=/b count as one drive
  // because the letter's case does not matter. The commands run in this process without a time
  // limit, so each must return by itself.
  const testing::refused_command rows[] = {
      {{}, "agngener: a subcommand is required: " + subcommands},
      {{"serv"}, "unknown subcommand \"serv\" (did you mean \"serve\"?); " + subcommands},
      {{"rendr", "http://srv/x"}, "unknown subcommand \"rendr\" (did you mean \"render\"?)"},
      {{"fgci"}, "unknown subcommand \"fgci\" (did you mean \"fcgi\"?)"},
      {{"help"}, "unknown subcommand \"help\" (did you mean \"--help\"?)"},
      {{"-v"}, "unknown option \"-v\" (did you mean \"--version\"?); " + subcommands},
      {{"launch"}, "unknown subcommand \"launch\"; " + subcommands},
      {{"serve", "--confg", "x"},
       "unknown option \"--confg\" for serve (did you mean \"--config\"?) (agngener serve "
       "--help lists what it takes)"},
      {{"render", "--mout=/a", "http://srv/x"}, "unknown option \"--mout\" for render"},
      {{"fcgi", "--mount", "/a"}, "unknown option \"--mount\" for fcgi"},
      {{"check", "--jsno"}, "unknown option \"--jsno\" for check (did you mean \"--json\"?)"},
      {{"serve", "extra"}, "serve has no place for \"extra\""},
      {{"serve", "--tls-cert", "c.pem"},
       "--tls-cert needs --tls-listen: the certificate is for the HTTPS listeners; add "
       "--tls-listen HOST:PORT or drop --tls-cert"},
      {{"serve", "--tls-key", "k.pem"}, "--tls-key needs --tls-listen"},
      {{"serve", "--tls-listen", "127.0.0.1:0", "--tls-cert", "/nonexistent/c.pem", "--tls-key",
        "/nonexistent/k.pem"},
       "cannot read the file \"/nonexistent/c.pem\" of --tls-cert: No such file or directory"},
      {{"serve", "--status-listen", "bogus"}, "--status-listen: invalid listen address \"bogus\""},
      {{"fcgi", "--status-listen", "127.0.0.1:99999"}, "invalid port in listen address"},
      {{"fcgi", "--listen", "bogus"}, "--listen: invalid listen address \"bogus\""},
      {{"fcgi", "--listen", "unix:"}, "invalid Unix socket path \"\": give unix:PATH"},
      {{"fcgi", "--listen", "unix:/" + std::string(120, 's')}, "at most 107 bytes"},
      {{"render", "--codepage", "a", "--codepage", "b", "http://srv/x"}, "--codepage"},
      {{"render", "--drive", "C=/a", "--drive", "c=/b", "http://srv/x"},
       "drive C: is mapped twice (--drive C=/a, --drive c=/b): map each drive once"},
      {{"render"}, "URL is required"},
      {{"render", "srv/x"}, "cannot read the URL \"srv/x\": the URL does not start with"},
      {{"render", "http://srv:99999/x"}, "invalid port"},
      {{"render", "--codepage", "klingon", "http://srv/x"}, "unknown code page \"klingon\""},
      {{"render", "--drive", "C", "http://srv/x"}, "invalid drive"},
      {{"version", "--pool", "none", "/x"}, "invalid pool size"},
      {{"serve", "--listen", "nowhere"}, "invalid listen address"},
      {{"serve", "--listen", "127.0.0.1:0", "--demo-index", "/nonexistent/index.html"},
       "cannot read the file"},
      {{"serve", "--threads", "0"}, "--threads"},
      {{"serve", "--trusted-proxy", "proxy.example"}, "invalid trusted proxy \"proxy.example\""},
      {{"serve", "--trusted-proxy", "10.0.0.0/33"}, "invalid trusted proxy"},
      {{"serve", "--tls-listen", "127.0.0.1:0"}, "--tls-listen needs --tls-cert and --tls-key"},
      {{"serve", "--tls-listen", "nowhere", "--tls-cert", "c", "--tls-key", "k"},
       "invalid listen address"},
      {{"serve", "--public-port", "0"}, "--public-port"},
      {{"serve", "--listen", "127.0.0.1:0", "--access-log", "/nonexistent/dir/access.log"},
       "cannot open the access log \"/nonexistent/dir/access.log\": No such file or directory"},
  };
  testing::expect_refused(rows);
}

// The mistakes a newcomer makes first: each message says what to do about it.
TEST(Cli, FirstMistakesSayWhatToDo) {
  testing::site_fixture site;
  // The misspelt setting stands on the second line, after a comment, so the ":2:" expected below
  // also shows that comment lines are counted.
  site.add_plain("agn.conf", "# site options\ncodepges = windows-1252\n");
  site.add_plain("locked.conf", "pool = 4\n");
  const std::string conf = site.root() + "/agn.conf";
  const std::string locked = site.root() + "/locked.conf";
  // A vector, not an array as in the test above, because the row for the locked file is added only
  // when the user running the test is really refused by the file's permissions. The cgi row needs
  // GATEWAY_INTERFACE to be absent from the test process's own environment, since run passes no
  // other.
  std::vector<testing::refused_command> rows = {
      {{"serve", "--tls-listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
       "--tls-listen needs --tls-cert and --tls-key: give the PEM certificate chain with "
       "--tls-cert FILE and its private key with --tls-key FILE, or drop --tls-listen"},
      {{"render", "--config", "/nonexistent/agn.conf", "http://srv/x"},
       "cannot read the config file \"/nonexistent/agn.conf\": No such file or directory; give "
       "--config a file of 'key = value' lines that can be read"},
      {{"version", "--config", site.root(), "/x"},
       "cannot read the config file \"" + site.root() + "\": Is a directory"},
      {{"render", "--config", conf, "http://srv/x"},
       conf + ":2: unknown setting \"codepges\" (did you mean \"codepage\"?): the settings are"},
      {{"cgi"},
       "GATEWAY_INTERFACE is not set: let the web server run agngener cgi as a CGI program "
       "(docs/DEPLOY.md), or see a page by hand with agngener render URL"},
  };
  // A file without read permission (root reads it all the same).
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (geteuid() != 0) {
    rows.push_back({{"render", "--config", locked, "http://srv/x"},
                    "cannot read the config file \"" + locked + "\": Permission denied"});
  }
  testing::expect_refused(rows);

  // fcgi without --listen, its standard input no listening socket: a server that could not
  // start (status 1), told how to give it a socket.
  const cli_result fcgi = run({"fcgi"});
  // Status 1 keeps this case out of the rows, as expect_refused demands 2. run leaves standard
  // input alone, so fcgi examines the one the test program was started with.
  EXPECT_EQ(fcgi.status, 1);
  EXPECT_NE(fcgi.err.find("no --listen given and standard input is not a listening socket: "
                          "without --listen, standard input must be the listening socket that "
                          "a FastCGI process manager hands over; give --listen HOST:PORT or "
                          "--listen unix:PATH"),
            std::string::npos)
      << fcgi.err;
}

TEST(Cli, RenderWritesTheAnswerOfAnyMountAndPort) {
  // The URL fits only the second mount, and in another letter case (/OTHER for /other), so a page
  // comes back only when both mounts are kept and compared without regard to case.
  const cli_result page = run(
      {"render", "--mount", "/cgi/Gen.dll", "--mount", "/other", "https://srv/OTHER/CerrarSesion"});
  EXPECT_EQ(page.status, 0);
  EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\n")) << page.out;
  // The search spans the blank line after the headers and the start of the body, which pins the
  // CRLF line ends and the indent as well as the tags.
  EXPECT_NE(page.out.find("\r\n\r\n<HTML>\r\n  <HEAD>\r\n"), std::string::npos);

  // The default mount is replaced, not added to.
  const cli_result outside =
      run({"render", "--mount", "/cgi/Gen.dll", "http://srv/ardenocgi/AGnGener.dll/Otra"});
  // The exit status tells that an answer was made, not which one: a 404 still ends with 0.
  EXPECT_EQ(outside.status, 0);
  EXPECT_TRUE(outside.out.starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(Cli, VersionPrintsALinePerFile) {
  testing::site_fixture site;
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Rh/x.dll", {14, 0, 0, 5});
  const std::string drive = "C=" + site.drive_c();
  // One file is named by a Windows path that goes through the drive map, the other by a POSIX
  // path, and the lines come out in the order of the arguments.
  const cli_result good =
      run({"version", "--drive", drive, "C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx",
           site.hr_root() + "/x.dll"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "18.0.1.1\n14.0.0.5\n");

  // The first path differs from the file on disk in letter case and uses forward slashes, yet must
  // be found. The second file is missing, which must not cost the first its line.
  const cli_result bad =
      run({"version", "--drive", drive, "c:/sitios/rh/X.DLL", "C:\\missing.ocx"});
  EXPECT_EQ(bad.status, 1);
  // The missing file's message takes its place on standard output, so two arguments still give two
  // lines, and only the status of 1 marks the run as failed.
  ASSERT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 2);
  EXPECT_TRUE(bad.out.starts_with("14.0.0.5\n"));
  EXPECT_NE(bad.out.find("GetAppVersion"), std::string::npos) << bad.out;

  // A relative POSIX path is taken from the current folder.
  const auto here = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back straight after the run,
  // before any check, and later tests start from the usual one.
  std::filesystem::current_path(site.hr_root());
  const cli_result relative = run({"version", "x.dll"});
  std::filesystem::current_path(here);
  EXPECT_EQ(relative.status, 0) << relative.out;
  EXPECT_EQ(relative.out, "14.0.0.5\n");
}

// The program started with its standard error on a pipe: the lines it writes until its
// start-up line on standard output, then SIGTERM.
std::string stderr_until_started(std::vector<std::string> args) {
  // child_program expects argv[0] in its arguments, whereas run adds it by itself.
  args.insert(args.begin(), "agngener");
  testing::child_program program(std::move(args));
  // Blocks until the server has written its start-up line, or gives an empty string when the
  // program ends without one. Stopping it earlier could cut off warnings still to be written.
  const bool started = !program.out_line().empty();
  program.stop();
  std::string text = started ? "" : "(no start-up line)\n";
  // The program has to be stopped before this loop: only when its end of the pipe is closed does
  // err_line return an empty string instead of waiting. A blank line does not end the loop,
  // because it still holds its line end.
  for (std::string line = program.err_line(); !line.empty(); line = program.err_line()) {
    text += line;
  }
  return text;
}

// serve and fcgi start without the INI files or site roots (they may come later), but say on
// standard error what they looked for.
TEST(Cli, ServersWarnOfMissingIniFilesAndSiteRootsAtStartUp) {
  testing::site_fixture site;
  // Only this INI file is written, and its root lies on drive D, where no Erp folder is made. The
  // first row therefore warns of pelvor.ini and of the root, while the second, whose drive C is a
  // folder that does not exist, misses both INI files.
  site.write_ardeno_ini("[WebSite]\r\nPath=D:\\Erp\r\n");
  const std::string drive_c = "C=" + site.drive_c();
  const std::string drive_d = "D=" + site.root() + "/d";
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  };
  const row rows[] = {
      {{"serve", "--listen", "127.0.0.1:0", "--drive", drive_c, "--drive", drive_d},
       {"agngener: warning: the INI file c:\\pelvor.ini is not there (looked for " +
            site.drive_c() + "/pelvor.ini in any letter case)",
        "agngener: warning: the ERP site root D:\\Erp is not there (looked for " + site.root() +
            "/d/Erp in any letter case)"}},
      {{"fcgi", "--listen", "127.0.0.1:0", "--drive", "C=" + site.root() + "/nowhere"},
       {"the INI file c:\\ardeno.ini is not there (looked for " + site.root() +
            "/nowhere/ardeno.ini",
        "the INI file c:\\pelvor.ini is not there"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const std::string err = stderr_until_started(r.args);
    for (const auto& warning : r.warnings) EXPECT_NE(err.find(warning), std::string::npos) << err;
  }
  // With the default INI files in place, the same kind of start must not warn at all.
  site.write_default_inis();
  const std::string clean =
      stderr_until_started({"serve", "--listen", "127.0.0.1:0", "--drive", drive_c});
  EXPECT_EQ(clean.find("warning"), std::string::npos) << clean;
}

// The program itself: the start-up line names the port picked, and SIGTERM ends it cleanly.
TEST(Cli, ServeRunsUntilSigterm) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // Port 0 lets the system pick a free port, and "-" sends the access log to standard output, so
    // the log lines follow the start-up line through the same pipe.
    execl(AGN_BINARY_DIR "/agngener", "agngener", "serve", "--listen", "127.0.0.1:0",
          "--access-log", "-", "--mount", "/a/B.dll", nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  // With the parent's copy of the write end closed, fgets sees the end of the stream if the child
  // dies, instead of waiting for good.
  close(pipe_fds[1]);
  FILE* out = fdopen(pipe_fds[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  std::cmatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("agngener: serving http://127\\.0\\.0\\.1:([0-9]+) "
                                          "mounts /a/B\\.dll\n")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  ASSERT_NE(port, 0);
  {
    // The mount is given as /a/B.dll and asked for as /a/b.dll, so the 200 also shows that case is
    // ignored. The block ends the connection object's life before SIGTERM is sent.
    testing::raw_connection c(port);
    ASSERT_TRUE(c.send(testing::simple_request("GET", "/a/b.dll/CerrarSesion", port)));
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  // The log keeps the path as the client wrote it, not in the mount's spelling.
  EXPECT_NE(std::string(line).find("\"GET /a/b.dll/CerrarSesion HTTP/1.1\" 200"),
            std::string::npos);

  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A program that left SIGTERM to its default action would be ended by the signal and fail here,
  // so this shows that serve handles it and exits by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Closed only after the child is gone, since a write to a pipe without a reader would raise
  // SIGPIPE in it.
  fclose(out);
}

}  // namespace
}  // namespace agn
