// What the HTTP server's workers share: the settings and what is made of them, the connection
// table, the threads and the TLS context of new connections. Behind http_server's pointer.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "hosts/common/held_threads.h"
#include "hosts/http/connection_table.h"
#include "hosts/http/http_settings.h"
#include "hosts/http/request_front.h"
#include "hosts/http/request_policy.h"
#include "hosts/http/thread_handover.h"
#include "shell/application.h"

namespace agn::http_serving {

struct worker;

struct server_state {
  server_state(web_application& a, http_server_settings s)
      : app(a),
        settings(std::move(s)),
        limits{settings.request_line_limit, settings.header_fields_limit, settings.body_limit},
        table(settings),
        write_time(settings.write_timeout),
        busy_header_time(std::min<clock::duration>(
            settings.header_timeout, std::max<clock::duration>(settings.header_timeout / 10,
                                                               std::chrono::milliseconds(500)))),
        busy_idle_time(std::min<clock::duration>(
            settings.idle_timeout,
            std::max<clock::duration>(settings.idle_timeout / 10, std::chrono::milliseconds(500)))),
        sweep_interval(std::clamp<clock::duration>(
            std::min(settings.header_timeout, settings.idle_timeout) / 10,
            std::chrono::milliseconds(5), std::chrono::seconds(1))),
        policy(settings) {}
  ~server_state();

  web_application& app;
  http_server_settings settings;
  front_limits limits;
  connection_table table;
  // How long an answer may take to be written.
  clock::duration write_time;
  clock::duration busy_header_time;
  clock::duration busy_idle_time;
  // How often each worker looks for connections past their deadline: a connection is closed
  // at most this long after its deadline.
  clock::duration sweep_interval;
  request_policy policy;
  std::atomic<bool> stopping{false};
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> tls_context;
  std::mutex control_mutex;
  bool started = false;
  bool stopped = false;
  std::vector<std::unique_ptr<worker>> workers;
  std::shared_ptr<thread_control> threads = std::make_shared<thread_control>();
  // Looks for leaders held in the module and hands their workers over.
  stall_watch stalls{[this] { look_for_stalls(); }};

  void look_for_stalls();
};

}  // namespace agn::http_serving
