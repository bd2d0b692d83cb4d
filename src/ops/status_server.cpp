// The status listener: Boost.Beast on one io_context and one thread of its own. Each
// connection reads one request at a time within a deadline and is closed after the answer,
// which keeps it small; a scraper opens one connection per scrape anyway.
#include "ops/status_server.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "hosts/common/listen_address.h"
#include "hosts/common/posix/listen_socket.h"

namespace agn {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Set once per connection, before the read, and not renewed: the wait for the request, the making
// of the answer and its sending share these ten seconds.
constexpr auto request_deadline = std::chrono::seconds(10);

class status_connection : public std::enable_shared_from_this<status_connection> {
 public:
  status_connection(tcp::socket socket, const status_sources& sources)
      : stream_(std::move(socket)), sources_(sources) {}

  void start() { do_read(); }

 private:
  void do_read() {
    // A Beast parser serves one message, hence the fresh one, made before its limits can be set.
    // Parser and buffer are members because async_read uses them after this function has returned.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    // With no body allowed, a request that announces one, such as Content-Length: 5, ends the read
    // with an error.
    parser_->body_limit(0);
    stream_.expires_after(request_deadline);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    const auto& req = parser_->get();
    response_.version(11);
    response_.set(http::field::server, "agngener");
    response_.keep_alive(false);
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      send_text(http::status::method_not_allowed, "text/plain", "method not allowed\n");
      response_.set(http::field::allow, "GET, HEAD");
    } else if (path == "/healthz") {
      const std::optional<std::string> problem = sources_.health();
      const std::string site = sources_.site ? sources_.site() : std::string();
      if (problem) {
        send_text(http::status::service_unavailable, "text/plain; charset=utf-8", *problem + site);
      } else {
        send_text(http::status::ok, "text/plain", "ok\n" + site);
      }
    } else if (path == "/metrics") {
      send_text(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", sources_.metrics());
    } else {
      send_text(http::status::not_found, "text/plain", "not found: /healthz and /metrics only\n");
    }
    if (req.method() == http::verb::head) {
      response_.body().clear();  // Content-Length stays the GET answer's
    }
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void send_text(http::status status, std::string_view type, std::string body) {
    response_.result(status);
    response_.set(http::field::content_type, type);
    response_.body() = std::move(body);
    // Computes Content-Length from the body, so the body has to be in place before it.
    response_.prepare_payload();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  const status_sources& sources_;
};

}  // namespace

struct status_server::impl {
  // The acceptor is built on ioc and the connections refer to sources, so the order in which the
  // members are declared matters: destruction runs backwards, and sources goes last.
  impl(const std::string& listen, status_sources s) : sources(std::move(s)), acceptor(ioc) {
    const listen_address address = parse_listen_address(listen);
    host = address.host == "localhost" ? "127.0.0.1" : address.host;
    const std::string name = "the status address " + listen;
    const int fd = open_listen_socket(address, {.name = name});
    boost::system::error_code ec;
    // The acceptor takes over a descriptor that is already open and must be told its address
    // family. It owns the descriptor only on success, so the failing branch closes it here.
    if (acceptor.assign(is_ipv6_socket(fd) ? tcp::v6() : tcp::v4(), fd, ec)) {
      ::close(fd);
      throw std::runtime_error("cannot listen on " + name + ": " + ec.message());
    }
  }

  // One accept is pending at a time and its handler starts the next. An error on an open acceptor
  // keeps the chain going; a closed acceptor ends it.
  void do_accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (acceptor.is_open()) do_accept();
        return;
      }
      // Each answer is one write: sent at once, not held for the client's acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<status_connection>(std::move(socket), sources)->start();
      do_accept();
    });
  }

  status_sources sources;
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::string host;
  std::thread thread;
  std::mutex control;
  // Neither flag is ever reset, so a stopped server cannot be started again. Both are read and
  // written under control.
  bool started = false;
  bool stopped = false;
};

status_server::status_server(const std::string& listen, status_sources sources)
    : impl_(std::make_unique<impl>(listen, std::move(sources))) {}

status_server::~status_server() {
  stop();
}

std::uint16_t status_server::port() const {
  // Asked of the socket itself, so a listener opened with port 0 reports the port it was given.
  return impl_->acceptor.local_endpoint().port();
}

std::string status_server::base_address() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(port());
}

void status_server::start() {
  std::lock_guard lock(impl_->control);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // The first accept is queued before the thread exists, because run() returns at once when the
  // io_context has no work.
  impl_->do_accept();
  impl_->thread = std::thread([raw = impl_.get()] { raw->ioc.run(); });
}

// The stopped io_context makes run() return without finishing open connections, and the join then
// guarantees that no handler still uses impl. Must not be called from a handler, as the thread
// would join itself. A server never started has no thread to join.
void status_server::stop() {
  std::lock_guard lock(impl_->control);
  if (impl_->stopped) return;
  impl_->stopped = true;
  net::post(impl_->ioc, [raw = impl_.get()] {
    boost::system::error_code ignored;
    raw->acceptor.close(ignored);
  });
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace agn
