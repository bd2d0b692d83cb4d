/*
 * Accepts TCP connections on one strand and serves each as a session that runs on its own strand
 * and is kept alive by its pending handlers. A session loops through reading a header, checking
 * limits, dropping the body, answering and writing, then waits for the next request or lingers and
 * closes. The impl holds what sessions share: settings, application, connection count and a map
 * through which stop reaches them. Stop sets a flag, then visits the sessions, which check it when
 * they begin and before each wait; the threads end once the io_context has no work left.
 */
#include "hosts/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace agn {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A body that is counted against the parser's body limit and thrown away: the module never
// reads a body, and keeping it would cost up to the limit per connection.
struct discard_body {
  // Empty on purpose: a Beast body type must name a value_type, and nothing of the body is stored
  // in it.
  struct value_type {};

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(http::header<is_request, Fields>&, value_type&) {}
    // The announced length is ignored here, since the parser itself compares it with body_limit.
    // Beast expects a reader to clear ec on success, here and in the calls below.
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      // Claiming the whole size tells the parser that the bytes are consumed, so it goes on
      // through the body while nothing is copied.
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// How long a closing connection keeps reading what the client still sends, so that the
// client reads the answer before the close resets the connection.
constexpr std::chrono::seconds linger_time{2};
// Second bound on lingering, beside the time: 4 MiB, or 4194304 bytes, so that a fast sender is
// cut off before the two seconds are over.
constexpr std::size_t linger_bytes = 4 * 1024 * 1024;

// Beast gives the version as major * 10 + minor: 11 becomes "HTTP/1.1", 10 becomes "HTTP/1.0".
std::string version_text(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

// Splits the text into host and port and checks both before it writes to settings, so a rejected
// address leaves the settings as they were.
void parse_listen_address(std::string_view text, server_settings& settings) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The size test comes before text[close + 1] is read, which would lie past the end for
    // "[::1]". For "[::1]:8080" close is 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument("invalid listen address \"" + std::string(text) +
                                  "\": expected [ADDRESS]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets. "::1:8080" is refused because its
    // last group cannot be told from a port.
    if (colon == std::string_view::npos ||
        text.substr(0, colon).find(':') != std::string_view::npos) {
      throw std::invalid_argument("invalid listen address \"" + std::string(text) +
                                  "\": expected HOST:PORT or [ADDRESS]:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so end must be the end of the text:
  // "80x" is refused. A number too large for unsigned sets ec, 65536 fails the range test, and 0
  // passes, for a port picked by the system.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    throw std::invalid_argument("invalid port in listen address \"" + std::string(text) + "\"");
  }
  boost::system::error_code address_error;
  // "localhost" is not an IP address and would fail make_address; the server's constructor turns
  // it into 127.0.0.1.
  if (host != "localhost") net::ip::make_address(std::string(host), address_error);
  if (host.empty() || address_error) {
    throw std::invalid_argument("invalid host in listen address \"" + std::string(text) +
                                "\": give an IP address or localhost");
  }
  settings.host = std::string(host);
  settings.port = static_cast<std::uint16_t>(value);
}

class session;

// State shared by the serving threads and the callers of start and stop. The flag and the count
// are atomic because sessions on different strands use them at once; the map has its own mutex,
// and control_mutex puts start and stop one after the other.
struct http_server::impl {
  impl(web_application& a, server_settings s) : app(a), settings(std::move(s)) {}

  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  void add(const std::shared_ptr<session>& s);
  void remove(session* s);

  web_application& app;
  server_settings settings;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::mutex sessions_mutex;
  // Weak pointers, so that the map keeps no session alive. The key is the raw pointer because a
  // session removes itself in its destructor, when no shared_ptr to it can be had any more.
  std::unordered_map<session*, std::weak_ptr<session>> sessions;
  std::mutex control_mutex;
  bool started = false;
  bool stopped = false;
  std::vector<std::thread> threads;
  // Declared last: destroying it destroys pending handlers and so the sessions, which still
  // use the members above.
  net::io_context ioc;
  // The acceptor and its retry timer share one strand, so accepting, retrying and the close at
  // stop do not overlap.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer accept_retry{acceptor.get_executor()};
};

// One connection. Its handlers run on the stream's strand, so its members need no lock. Each
// pending operation holds a shared_ptr to the session; when a handler returns without starting
// another, the session is destroyed.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket&& socket, http_server::impl& server)
      : server_(server), stream_(std::move(socket)) {
    beast::error_code ec;
    // The peer may be gone already, in which case the lookup fails and the address stays empty.
    // Both texts are taken once, for the access log and for routing.
    const tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_address_ = remote.address().to_string();
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = std::to_string(local.port());
  }

  // Gives back the place that on_accept counted, whichever way the connection ended. It locks
  // sessions_mutex through remove, so the last reference must not be dropped while that mutex is
  // held.
  ~session() {
    server_.remove(this);
    server_.connections.fetch_sub(1);
  }

  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&session::begin, shared_from_this()));
  }

  // Called on stop: a connection waiting for a request is closed; one whose request is being
  // answered closes after the answer.
  void stop_if_idle() {
    // phase_ belongs to the strand, so the test is made there and not on the thread that calls
    // stop. The cancelled read completes with an error, and its handler closes the connection.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == phase::waiting || self->phase_ == phase::reading) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream_.cancel();
      }
    });
  }

 private:
  // Tells stop what it may interrupt: waiting and reading are cut off, while busy (a body, the
  // module or a write) and closing run to their end.
  enum class phase { waiting, reading, busy, closing };

  void begin() {
    // Covers a connection accepted just before stop but added to the map after stop had looked
    // through it.
    if (server_.stopping) return close_now();
    // The first request's header deadline runs from the connection's start.
    do_read_header();
  }

  // Between requests: wait for the next request's first bytes, at most idle_timeout.
  void do_wait() {
    // A session that was busy when stop visited it was left alone; it ends here if its answer had
    // already promised keep-alive.
    if (server_.stopping) return close_now();
    if (buffer_.size() > 0) return do_read_header();  // a pipelined request is already here
    phase_ = phase::waiting;
    stream_.expires_after(server_.settings.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&session::on_wait, shared_from_this()));
  }

  void on_wait(beast::error_code ec, std::size_t bytes) {
    if (ec) return close_now();
    buffer_.commit(bytes);
    do_read_header();
  }

  void do_read_header() {
    phase_ = phase::reading;
    // Each request gets a new parser, as one parser reads one message. buffer_ is kept, since it
    // may hold bytes of the next request.
    parser_.emplace();
    // The parser knows only one limit for the whole header, so it gets the sum: 24576 bytes with
    // the defaults. Which part was too long is settled in on_header, or in too_long_status when
    // even the sum is exceeded.
    parser_->header_limit(static_cast<std::uint32_t>(server_.settings.request_line_limit +
                                                     server_.settings.header_fields_limit));
    parser_->body_limit(server_.settings.body_limit);
    stream_.expires_after(server_.settings.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t bytes) {
    if (ec == http::error::header_limit) return refuse(too_long_status(), "");
    if (ec == http::error::body_limit) return refuse(413, request_line());
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted) {
      return close_now();
    }
    if (ec) {
      // A malformed request gets an answer; a broken connection does not.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::partial_message) {
        return refuse(400, "");
      }
      return close_now();
    }

    const auto& req = parser_->get();
    // "METHOD SP TARGET SP HTTP/1.1", then CR LF; the fields end with an empty line.
    const std::size_t line = req.method_string().size() + req.target().size() + 10;
    if (line > server_.settings.request_line_limit) return refuse(414, "");
    // Takes off the request line and its CR LF, and allows 2 bytes for the closing empty line.
    // With a line of 15 and 28 bytes in all, 11 remain, which is 9 of fields. The first test keeps
    // the unsigned subtraction from wrapping.
    if (bytes > line + 2 && bytes - line - 2 > server_.settings.header_fields_limit + 2) {
      return refuse(431, request_line());
    }
    const auto hosts = req.count(http::field::host);
    // HTTP/1.1 requires exactly one Host field; an HTTP/1.0 request may come without one.
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return refuse(400, request_line());

    if (parser_->is_done()) return answer();
    const auto expect = req[http::field::expect];
    // Such a client may hold its body back until it sees this interim answer. The text is static
    // because the write only refers to it.
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      phase_ = phase::busy;
      return net::async_write(
          stream_, net::buffer(go_on.data(), go_on.size()),
          beast::bind_front_handler(&session::on_continue_sent, shared_from_this()));
    }
    do_read_body();
  }

  void on_continue_sent(beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    do_read_body();
  }

  void do_read_body() {
    phase_ = phase::busy;
    // A new deadline for the whole body; it is not moved as parts arrive.
    stream_.expires_after(server_.settings.header_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&session::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    // A body sent in chunks announces no total, so its excess shows only while it is read.
    if (ec == http::error::body_limit) return refuse(413, request_line());
    if (ec) return close_now();
    answer();
  }

  // The header outgrew the parser's limit: a request line with no end within its own limit
  // makes it a 414, otherwise the fields are to blame.
  int too_long_status() const {
    const auto data = buffer_.cdata();
    const std::string_view raw(static_cast<const char*>(data.data()), data.size());
    const std::size_t end = raw.find('\n');
    // For a line of exactly the limit, CR stands at index limit and LF at limit + 1, so only an LF
    // beyond that means the line itself was too long.
    return (end == std::string_view::npos || end > server_.settings.request_line_limit + 1) ? 414
                                                                                            : 431;
  }

  std::string request_line() const {
    // Before the header is complete there is no request line to quote, and the log entry gets an
    // empty one.
    if (!parser_ || !parser_->is_header_done()) return "";
    const auto& req = parser_->get();
    return std::string(req.method_string()) + " " + std::string(req.target()) + " " +
           version_text(req.version());
  }

  // Runs routing and the module on the serving thread, inside the strand, so that thread takes no
  // other work until the result is there.
  void answer() {
    phase_ = phase::busy;
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive() && !server_.stopping;
    const bool head = req.method() == http::verb::head;

    const routed_request routed =
        route_request(req.method_string(), req.target(), req[http::field::host], local_port_,
                      server_.settings.mounts);
    http_answer result;
    if (routed.outcome == routed_request::kind::not_found && server_.settings.demo_index &&
        routed.decoded_path == "/") {
      result.body = *server_.settings.demo_index;
      result.headers = {{"Content-Type", "text/html"},
                        {"Content-Length", std::to_string(result.body.size())}};
    } else {
      result = answer_request(server_.app, routed);
    }
    if (routed.outcome == routed_request::kind::bad_request) keep_alive_ = false;

    wire_options wire;
    wire.date = http_date(std::time(nullptr));
    // A HEAD answer goes without its body, and the log then counts 0 body bytes.
    wire.with_body = !head;
    if (!keep_alive_) {
      wire.connection = "close";
    } else if (req.version() < 11) {
      wire.connection = "keep-alive";
    }
    log(request_line(), result.status, wire.with_body ? result.body.size() : 0);
    send(answer_bytes(result, wire));
  }

  // A limit answer: sent with "Connection: close", then the connection lingers and closes.
  void refuse(int status, std::string line) {
    phase_ = phase::busy;
    keep_alive_ = false;
    static constexpr std::pair<int, std::string_view> reasons[] = {
        {400, "Bad Request"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"}};
    std::string_view reason = "Bad Request";
    for (const auto& [code, text] : reasons) {
      if (code == status) reason = text;
    }
    const http_answer result = status == 400 ? bad_request_answer() : status_answer(status, reason);
    wire_options wire;
    wire.date = http_date(std::time(nullptr));
    wire.connection = "close";
    log(std::move(line), result.status, result.body.size());
    send(answer_bytes(result, wire));
  }

  void log(std::string line, int status, std::size_t body_bytes) {
    if (server_.settings.log == nullptr) return;
    access_entry entry;
    entry.remote_address = remote_address_;
    entry.when = std::time(nullptr);
    entry.request_line = std::move(line);
    entry.status = status;
    entry.body_bytes = body_bytes;
    if (parser_ && parser_->is_header_done()) {
      const auto& req = parser_->get();
      entry.referer = std::string(req[http::field::referer]);
      entry.user_agent = std::string(req[http::field::user_agent]);
    }
    server_.settings.log->write(entry);
  }

  void send(std::string bytes) {
    // async_write does not copy its buffer, so the bytes live in the session until on_write. One
    // deadline, the longer of the two timeouts, covers the whole write.
    out_ = std::move(bytes);
    stream_.expires_after(std::max(server_.settings.header_timeout, server_.settings.idle_timeout));
    net::async_write(stream_, net::buffer(out_),
                     beast::bind_front_handler(&session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    if (!keep_alive_) return linger();
    do_wait();
  }

  void linger() {
    phase_ = phase::closing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the entire drain: the reads that follow do not extend it. Stop does not
    // interrupt a lingering session, so it can wait this long for one.
    stream_.expires_after(linger_time);
    do_drain();
  }

  void do_drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            beast::bind_front_handler(&session::on_drain, shared_from_this()));
  }

  void on_drain(beast::error_code ec, std::size_t bytes) {
    // scratch_ is overwritten by each read; only the total is kept. End of stream and the deadline
    // both arrive as ec.
    drained_ += bytes;
    if (ec || drained_ > linger_bytes) return close_now();
    do_drain();
  }

  // Starts no new operation, so the session goes away once the handlers that hold it are done.
  void close_now() {
    phase_ = phase::closing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  http_server::impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<discard_body>> parser_;
  std::string out_;
  std::string remote_address_;
  std::string local_port_;
  bool keep_alive_ = false;
  phase phase_ = phase::reading;
  std::size_t drained_ = 0;
  std::array<char, 8192> scratch_;
};

void http_server::impl::do_accept() {
  // The new strand becomes the executor of the accepted socket, and so of everything its session
  // does.
  acceptor.async_accept(net::make_strand(ioc), beast::bind_front_handler(&impl::on_accept, this));
}

void http_server::impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: try again shortly instead of spinning.
    accept_retry.expires_after(std::chrono::milliseconds(50));
    // Stop cancels this wait. If the timer had already fired, the accept fails on the closed
    // acceptor and on_accept returns at the stopping test.
    accept_retry.async_wait([this](beast::error_code wait_error) {
      if (!wait_error) do_accept();
    });
    return;
  }
  // fetch_add returns the count before this connection: with a maximum of 1024, the 1024th sees
  // 1023 and stays, the next sees 1024 and gives its place back.
  if (connections.fetch_add(1) >= settings.max_connections) {
    connections.fetch_sub(1);
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    auto s = std::make_shared<session>(std::move(socket), *this);
    // Added before it starts, so that a session either is found by stop or sees the stopping flag
    // in begin.
    add(s);
    s->start();
  }
  do_accept();
}

void http_server::impl::add(const std::shared_ptr<session>& s) {
  std::lock_guard lock(sessions_mutex);
  sessions.emplace(s.get(), s);
}

void http_server::impl::remove(session* s) {
  std::lock_guard lock(sessions_mutex);
  sessions.erase(s);
}

http_server::http_server(web_application& app, server_settings settings)
    : impl_(std::make_unique<impl>(app, std::move(settings))) {
  const std::string host = impl_->settings.host == "localhost" ? "127.0.0.1" : impl_->settings.host;
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("invalid listen address \"" + impl_->settings.host + "\"");
  const tcp::endpoint endpoint(address, impl_->settings.port);
  auto& acceptor = impl_->acceptor;
  // Captures ec by reference and so reports the error of the step that has just failed.
  const auto fail = [&](std::string_view what) {
    throw std::runtime_error("cannot " + std::string(what) + " " + host + " port " +
                             std::to_string(impl_->settings.port) + ": " + ec.message());
  };
  if (acceptor.open(endpoint.protocol(), ec)) fail("open a socket for");
  // Has to be set before bind to count. On POSIX systems it lets a restarted server bind while old
  // connections still linger on the port.
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) fail("configure");
  // Keeps "::" to IPv6 alone, whatever the system's default is.
  if (address.is_v6() && acceptor.set_option(net::ip::v6_only(true), ec)) fail("configure");
  if (acceptor.bind(endpoint, ec)) fail("listen on");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec)) fail("listen on");
}

http_server::~http_server() {
  stop();
}

std::uint16_t http_server::port() const {
  // Asks the socket, not the settings, so port 0 yields the port that was picked. It throws once
  // the acceptor is closed, so ask before stop.
  return impl_->acceptor.local_endpoint().port();
}

std::string http_server::base_address() const {
  const auto address = impl_->acceptor.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(port());
}

void http_server::start() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->started) return;
  impl_->started = true;
  // Queued before the threads exist: run returns at once when the context has no work, and the
  // pending accept then keeps it going.
  net::dispatch(impl_->acceptor.get_executor(), [this] { impl_->do_accept(); });
  unsigned count = impl_->settings.threads;
  // hardware_concurrency may return 0 when the number is unknown; at least one thread is started.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

// Must not be called from a serving thread, which would have to join itself. A second caller waits
// on control_mutex until the first has joined the threads, then returns.
void http_server::stop() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Set before the map is read; the checks in begin and do_wait rely on this order for sessions
  // that the visit misses.
  impl_->stopping = true;
  net::dispatch(impl_->acceptor.get_executor(), [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_retry.cancel();
  });
  std::vector<std::shared_ptr<session>> open;
  {
    std::lock_guard sessions_lock(impl_->sessions_mutex);
    for (auto& [key, weak] : impl_->sessions) {
      // The references are moved out and released after the lock is gone: dropping the last one
      // under it would run ~session, which locks the same mutex.
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->stop_if_idle();
  open.clear();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace agn
