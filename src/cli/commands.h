// The agngener program's subcommands as the command line fills their options: one runner
// each, taking the parsed flags and the output streams, returning the exit status. The
// portable runners (render, version, check) are in commands.cpp; the servers (serve, fcgi,
// cgi) in the folder of the system they are built for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/site_options.h"
#include "platform/file_system.h"
#include "shell/application.h"

namespace agn {

// The *_flags below are what CLI11 fills, as typed; the runners resolve them into site_options
// and the servers' *_settings (the naming rule is in site_options.h).

struct serve_flags {
  std::string listen;  // none given: 127.0.0.1:8080, unless there are TLS listeners
  std::vector<std::string> tls_listen;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> trusted_proxies;
  unsigned public_port = 0;
  double drain_timeout = 10;
  unsigned threads = 0;
  double header_timeout = 10;
  double idle_timeout = 30;
  std::size_t max_connections = 0;  // 0: from the descriptor limit
  std::size_t max_connections_per_address = 64;
  unsigned ipv6_share_prefix = 64;
  std::string tls_ciphers;
  std::string tls_min_version = "1.2";
  std::optional<std::uint32_t> hsts;
  std::uint64_t body_limit = 1024 * 1024;
  std::string access_log;
  std::string demo_index;
  std::vector<std::string> static_mounts;  // URL=PATH
  std::string status_listen;
  std::string error_log;
  bool look_every_time = false;
  bool site_gone_503 = false;
  std::size_t look_memory = file_system::default_look_memory;
};

struct fcgi_flags {
  std::string listen;
  unsigned threads = 0;
  double drain_timeout = 10;
  std::string status_listen;
  std::string error_log;
  bool look_every_time = false;
  bool site_gone_503 = false;
  std::size_t look_memory = file_system::default_look_memory;
};

std::chrono::milliseconds seconds_to_ms(double seconds);

int serve(const site_flags& site, const serve_flags& flags, std::ostream& out, std::ostream& err);
int fcgi(const site_flags& site, const fcgi_flags& flags, std::ostream& out, std::ostream& err);
// Refused (exit_usage) without GATEWAY_INTERFACE in the environment: no web server ran it.
int cgi(const site_flags& site, const char* const* environment, std::ostream& out,
        std::ostream& err);
int render(const site_flags& site, const std::string& url, std::ostream& out, std::ostream& err);
// render's answer for an absolute URL; throws std::invalid_argument for a URL it cannot read.
http_answer render_answer(web_application& app, std::span<const std::string> mounts,
                          std::string_view url);
int version(const site_flags& site, const std::vector<std::string>& files, std::ostream& out);
int check(const site_flags& site, bool json, std::ostream& out, std::ostream& err);

}  // namespace agn
