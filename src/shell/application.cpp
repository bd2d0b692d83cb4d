// The library's start: the application object registers the web module, keeps the pool of
// its instances and turns what a handler left in the response into the answer's bytes.
#include "shell/application.h"

#include <charconv>
#include <exception>
#include <iterator>
#include <limits>

#include "framework/errors.h"
#include "framework/module_pool.h"
#include "framework/web_response.h"
#include "platform/host_resource_error.h"
#include "platform/share_watch.h"
#include "shell/AGnGenerDmwImp.h"
#include "shell/ascii_text.h"
#include "text/escaping.h"

namespace agn {

namespace {

constexpr std::string_view pool_exhausted_message =
    "Maximum number of concurrent connections exceeded.  Please try again later";

// Header line index of the answer set to name and value, the lines before it set already; a
// line kept from an earlier answer keeps the memory of its texts, and most often the texts
// themselves, which cost less to compare than to copy.
void set_header(http_answer& answer, std::size_t index, std::string_view name,
                std::string_view value) {
  if (index == answer.headers.size()) {
    answer.headers.emplace_back(name, value);
    return;
  }
  auto& [line_name, line_value] = answer.headers[index];
  if (line_name != name) line_name.assign(name);
  if (line_value != value) line_value.assign(value);
}

// Content-Type (given whole) and Content-Length of the HTML body already in the answer, as its
// first two header lines; with_location leaves room for the redirect's third.
void set_html_headers(http_answer& answer, std::string_view content_type,
                      bool with_location = false) {
  answer.headers.reserve(3);
  set_header(answer, 0, "Content-Type", content_type);
  char digits[std::numeric_limits<std::size_t>::digits10 + 1];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), answer.body.size());
  set_header(answer, 1, "Content-Length", std::string_view(digits, written.ptr - digits));
  const std::size_t lines = with_location ? 3 : 2;
  if (answer.headers.size() > lines) answer.headers.resize(lines);
}

http_answer html_answer(int status, std::string_view reason, std::string_view body,
                        const code_page& ansi) {
  http_answer answer;
  answer.status = status;
  answer.reason = reason;
  ansi.narrow_append(answer.body, body);
  set_html_headers(answer, "text/html; charset=" + ansi.name());
  return answer;
}

// The redirect page around its address.
constexpr std::string_view redirect_page_head =
    "<html><head><title>Object moved</title></head><body>"
    "<h1>Object moved</h1>This document may be found <a href=\"";
constexpr std::string_view redirect_page_tail = "\">here</a>.</body></html>\r\n";

}  // namespace

http_answer small_page_answer(int status, std::string_view reason, std::string body,
                              std::string_view content_type) {
  http_answer answer;
  answer.status = status;
  answer.reason = reason;
  answer.body = std::move(body);
  answer.headers.emplace_back("Content-Type", content_type);
  answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  return answer;
}

// Message and path information can carry request text, so both are written escaped.
http_answer server_error(std::string_view message, std::string_view path_info,
                         const code_page& ansi) {
  std::string body = "<html><head><title>Internal Application Error</title></head>\r\n";
  body += "<body><h1>Internal Application Error</h1>\r\n<p>";
  body += escape_html(message);
  body += "</p>\r\n<p>PathInfo: ";
  body += escape_html(path_info);
  body += "</p>\r\n</body></html>\r\n";
  http_answer answer = html_answer(500, "Internal Server Error", body, ansi);
  answer.failure = true;
  answer.failure_message = std::string(message);
  return answer;
}

namespace {

// Short of descriptors or memory: the client may try again shortly.
http_answer unavailable_answer() {
  http_answer answer = small_page_answer(
      503, "Service Unavailable",
      "<html><head><title>Service Unavailable</title></head><body><h1>Service Unavailable</h1>"
      "<p>The server is short of resources.  Please try again shortly.</p></body></html>\r\n",
      "text/html");
  answer.headers.emplace_back("Retry-After", "5");
  answer.failure = true;
  answer.failure_message = "host short of descriptors or memory";
  return answer;
}

// A site file on a share that does not answer (platform/share_watch.h): the client may try
// again shortly, and the page names the file.
http_answer not_answering_answer(const share_not_answering& failure) {
  http_answer answer = small_page_answer(
      503, "Service Unavailable",
      "<html><head><title>Service Unavailable</title></head><body><h1>Service Unavailable</h1>"
      "<p>The site file " +
          escape_html(failure.path()) +
          " does not answer: is its share reachable?  Please try again shortly.</p>"
          "</body></html>\r\n",
      "text/html");
  answer.headers.emplace_back("Retry-After", "5");
  answer.failure = true;
  answer.failure_message = failure.what();
  return answer;
}

// A pooled instance: the web module, and the response and query items of the request it
// serves, whose memory is kept for its next request; what its answers share is made once.
struct module_instance {
  explicit module_instance(const host_environment& env)
      : content_type(env.ansi ? "text/html; charset=" + env.ansi->name() : std::string()),
        module(env) {}
  const std::string content_type;
  TAGnGenerDmw module;
  web_response response;
  query_items items;
};

// What a handler leaves in the response, as the answer: the page, the redirect, or the
// status-500 page of a failure that escaped it. answer may hold an earlier request's answer:
// it is replaced, its texts keeping their memory.
void module_answer(module_instance& instance, web_request& request, const code_page& ansi,
                   http_answer& answer) {
  TAGnGenerDmw& module = instance.module;
  web_response& response = instance.response;
  try {
    module.dispatch(request, response);
  } catch (const host_resource_error&) {
    throw;  // not the site's failure: no page of the module's
  } catch (const std::exception& failure) {
    answer = server_error(message_of(failure), request.path_info(), ansi);
    answer.route = response.action();
    return;
  } catch (...) {
    answer = server_error("Unknown exception", request.path_info(), ansi);
    answer.route = response.action();
    return;
  }

  answer.route = response.action();
  answer.failure_message.clear();
  answer.body.clear();
  if (response.is_redirect()) {
    // The web server's own redirect answer; the address goes out as the handler built it.
    const std::string& location = response.redirect_location();
    answer.failure = false;
    if (instance.module.ascii_kept() && is_ascii(location)) {
      // The page's bytes as they would be converted, written straight into the answer.
      std::string& body = answer.body;
      body.reserve(redirect_page_head.size() + location.size() + location.size() / 2 +
                   redirect_page_tail.size());
      body += redirect_page_head;
      append_html(body, location);
      body += redirect_page_tail;
      answer.status = 302;
      answer.reason = "Found";
      set_html_headers(answer, instance.content_type, true);
    } else {
      std::string& body = response.content_to_write();
      body += redirect_page_head;
      const std::size_t address = body.size();
      ansi.widen_append(body, location);
      if (body.find_first_of("&<>\"", address) != std::string::npos) {
        const std::string widened = body.substr(address);
        body.resize(address);
        append_html(body, widened);
      }
      body += redirect_page_tail;
      answer = html_answer(302, "Found", body, ansi);
      answer.route = response.action();
    }
    set_header(answer, 2, "Location", location);
    return;
  }
  answer.status = 200;
  answer.reason = "OK";
  // The page goes to the answer, and the answer's memory to the next request's page: a fresh
  // answer is given as much room first.
  if (answer.body.capacity() < response.content().size())
    answer.body.reserve(response.content().capacity());
  response.swap_content(answer.body);
  if (!ansi.narrow_in_place(answer.body)) {
    response.swap_content(answer.body);
    ansi.narrow_append(answer.body, response.content());
  }
  set_html_headers(answer, instance.content_type);
  answer.failure = response.failed();
  if (answer.failure) answer.failure_message = response.failure_message();
}

}  // namespace

struct web_application::pool {
  explicit pool(std::size_t size, const host_environment& env)
      : modules(size, [&env] { return std::make_unique<module_instance>(env); }) {}
  module_pool<module_instance> modules;
};

web_application::web_application(host_environment env, std::size_t pool_size)
    : env_(std::move(env)) {
  if (!env_.caches) env_.caches = std::make_shared<file_caches>();
  pool_ = std::make_unique<pool>(pool_size, env_);
}

file_caches::counts web_application::cache_counters() const {
  return env_.caches->counters();
}

web_application::~web_application() = default;

web_application::pool_state web_application::pool_usage() const {
  const auto& modules = pool_->modules;
  return {modules.capacity(), modules.active(), modules.refusals(), modules.set_aside(),
          share_watch::paths_not_answering()};
}

http_answer web_application::handle(const request_data& data) noexcept {
  http_answer answer;
  guarded_answer(data, nullptr, answer);
  return answer;
}

void web_application::handle(const request_data& data, http_answer& answer) noexcept {
  guarded_answer(data, nullptr, answer);
}

void web_application::handle(const request_data& data, const answer_sink& send) noexcept {
  bool sent = false;
  const answer_sink once = [&](const http_answer& result) {
    sent = true;
    send(result);
  };
  http_answer result;
  guarded_answer(data, &once, result);
  if (sent) return;
  try {
    send(result);
  } catch (...) {
  }
}

void web_application::guarded_answer(const request_data& data, const answer_sink* send,
                                     http_answer& answer) noexcept {
  try {
    if (front_ && front_(data, answer)) return;
    return answer_from_instance(data, send, answer);
  } catch (const share_not_answering& failure) {
    try {
      answer = not_answering_answer(failure);
      return;
    } catch (...) {
    }
  } catch (const host_resource_error&) {
    try {
      answer = unavailable_answer();
      return;
    } catch (...) {
    }
  } catch (const std::exception& failure) {
    try {
      answer = server_error(message_of(failure), {}, *env_.ansi);
      return;
    } catch (...) {
    }
  } catch (...) {
  }
  // Even the status-500 page could not be made (no memory, a code page that fails): the
  // fixed ASCII one.
  try {
    answer = small_page_answer(500, "Internal Server Error",
                               "<html><body><h1>Internal Application Error</h1></body></html>\r\n",
                               "text/html");
  } catch (...) {
    // No memory even for that: an empty status-500 answer.
    answer.status = 500;
    answer.reason.clear();
    answer.headers.clear();
    answer.body.clear();
    answer.route = {};
  }
  answer.failure = true;
}

void web_application::answer_from_instance(const request_data& data, const answer_sink* send,
                                           http_answer& answer) {
  const code_page& ansi = *env_.ansi;
  auto instance = pool_->modules.acquire();
  if (!instance) {
    answer = server_error(pool_exhausted_message, web_request(data, ansi).path_info(), ansi);
    if (send) (*send)(answer);
    return;
  }
  module_instance& taken = **instance;
  web_request request(data, ansi, &taken.items);
  taken.response.reset();
  module_answer(taken, request, ansi, answer);
  if (answer.failure && failure_look_) failure_look_(data, answer);
  if (send) (*send)(answer);
}

}  // namespace agn
