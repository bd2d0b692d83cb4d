#include "hosts/http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "hosts/common/held_threads.h"
#include "hosts/common/posix/listen_socket.h"
#include "hosts/http/http_front.h"
#include "hosts/http/request_policy.h"
#include "hosts/http/tls_stream.h"

namespace agn {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the
// client reads the answer before the close resets the connection.
constexpr std::chrono::seconds linger_time{2};
constexpr std::size_t linger_bytes = 4 * 1024 * 1024;
constexpr std::size_t read_size = 8 * 1024;
// Connections accepted at most for one readiness of a listener (see worker::on_accept).
constexpr std::size_t accept_batch = 64;

// The Date header's value, made again once a second on each thread.
const std::string& current_date() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    made = now;
    text = http_date(now);
  }
  return text;
}

// An accept that failed for want of descriptors or memory: it fails again at once until some
// are given back.
bool out_of_resources(const beast::error_code& ec) {
  // The accept's errors are the system's errno values.
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

// TLS 1.2: forward secrecy (ECDHE) and authenticated encryption (AES-GCM, ChaCha20-Poly1305)
// only, the strongest first for each key type.
constexpr const char* default_tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The TLS policy: TLS 1.2 (or 1.3 only) and later, the server's order of suites, no
// compression and no renegotiation. Sessions resume from a cache in the context rather than
// from tickets: a ticket key would live as long as the process and could decrypt every
// session resumed with it, while the cache's entries expire and a reload starts a new one.
std::shared_ptr<ssl::context> load_tls_context(const http_server_settings& s) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* const native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use | ssl::context::no_compression);
  SSL_CTX_set_options(native,
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  if (s.tls_min_version != "1.2" && s.tls_min_version != "1.3") {
    throw std::runtime_error("unknown TLS version \"" + s.tls_min_version + "\": give 1.2 or 1.3");
  }
  SSL_CTX_set_min_proto_version(native,
                                s.tls_min_version == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  const std::string& ciphers = s.tls_ciphers.empty() ? default_tls12_ciphers : s.tls_ciphers;
  if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1) {
    throw std::runtime_error("no TLS 1.2 cipher suite in \"" + ciphers + "\"");
  }
  // A handshake's buffers are given back while a connection waits, and a resumed session
  // costs one entry of a bounded cache.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_sess_set_cache_size(native, 20'000);
  // A TLS 1.3 session's one ticket (a cache key, tickets being off) is not sent at the end of
  // the handshake, as a send of its own, but asked for with the first answer and sent in the
  // same write (see session::send).
  SSL_CTX_set_num_tickets(native, 0);
  beast::error_code ec;
  const std::string& cert = s.tls_cert;
  const std::string& key = s.tls_key;
  context->use_certificate_chain_file(cert, ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS certificate \"" + cert + "\": " + ec.message());
  }
  context->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("cannot use the TLS key \"" + key + "\" with the certificate \"" +
                             cert + "\": " + ec.message());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("the TLS key \"" + key + "\" does not belong to the certificate \"" +
                             cert + "\"");
  }
  return context;
}

// Open connections at most when none is set: the descriptor limit less a reserve for the
// listeners, the files the module reads and the logs.
std::size_t connections_from_descriptor_limit() {
  constexpr std::size_t reserve = 128;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return descriptors > reserve + 16 ? descriptors - reserve : 16;
}

// A peer's network (share_network) as a key of the per-address table.
using address_key = address_range;
struct address_key_hash {
  std::size_t operator()(const address_key& key) const {
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    return std::hash<std::string_view>{}(bytes) ^ (key.v6 ? 1 : 0);
  }
};

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

void parse_listen_address(std::string_view text, http_server_settings& settings) {
  listen_address address = parse_listen_address(text);
  settings.host = std::move(address.host);
  settings.port = address.port;
}

namespace {

using clock = std::chrono::steady_clock;
using executor_type = net::io_context::executor_type;
// I/O objects bound to their worker's io_context itself, not to a type-erased executor: every
// handler of a connection runs on that context, and the erasure would cost on each operation.
using socket_type = net::basic_stream_socket<tcp, executor_type>;
using acceptor_type = net::basic_socket_acceptor<tcp, executor_type>;
using timer_type = net::basic_waitable_timer<clock, net::wait_traits<clock>, executor_type>;

struct worker;

// How long a request may be inside the module before its thread's other connections move to
// another thread (the stall watch looks every held_threads::look_interval).
constexpr std::chrono::milliseconds handover_after = held_threads::held_after;

// The threads that run the workers' contexts. Each worker's context is run by one leading
// thread at a time; a leader whose request stays in the module past handover_after hands the
// context over to a spare thread and, once the module returns, posts the rest of that request
// back and becomes a spare itself. The threads are detached and share this block, so that a
// thread still held by a hung file read at the end touches nothing that has gone.
// What the stall watch sees of a serving thread: when it entered the module (steady clock
// ticks); 0: it is not in the module; handed_over: it was, too long, and another thread leads
// its worker now. One per thread, so that the next leader's requests cannot overwrite it.
// A cache line each: every request writes its thread's slot twice, and slots side by side
// would have every serving core write to one line.
struct alignas(64) lead_slot {
  static constexpr clock::rep handed_over = -1;
  std::atomic<clock::rep> module_since{0};
};

struct thread_control {
  std::mutex mutex;
  std::deque<lead_slot> slots;  // one per thread ever started; never moved
  std::condition_variable changed;
  std::vector<worker*> handoffs;  // workers waiting for a spare to lead them
  std::size_t spares = 0;         // threads waiting for a handoff
  std::size_t workers_running = 0;
  std::size_t held = 0;  // threads still inside a context they handed over
  bool closing = false;  // the spares end
};

struct listener {
  listener(net::io_context& ioc, bool is_tls) : acceptor(ioc), tls(is_tls), pause(ioc) {}
  acceptor_type acceptor;
  bool tls;
  std::string port_text;
  timer_type pause;
  // The socket is this worker's own (SO_REUSEPORT), not one that every worker accepts on (an
  // inherited one), it serves plain HTTP, and it does not block: connections are accepted a
  // batch at a time. On a shared socket, a batch would give one worker the connections that
  // others are idle for. A TLS connection begins with a handshake of a few hundred
  // microseconds of the worker's time: a batch of them would go ahead of every kept
  // connection's next answer (at 256 connections, each new for one request, p99 rose from
  // 3 to 12 ms to 80 to 120 ms).
  bool taken_at_once = false;
  bool shared = false;
};

// What a worker knows of each of its connections: its deadline, for the sweep, and how to
// close it at stop.
class session_base {
 public:
  virtual ~session_base() = default;
  virtual void on_stop() = 0;
  virtual void close_now() = 0;
  // When the connection is closed unless it gets further by then; max: no deadline.
  clock::time_point deadline = clock::time_point::max();
  // The same while the connection table is nearly full: sooner while the client is to send
  // a header, a body or its next request.
  clock::time_point busy_deadline = clock::time_point::max();
  session_base* prev = nullptr;
  session_base* next = nullptr;
  // Closes the connection and gives its place in the table back at once.
  virtual void evict() = 0;
  // In its worker's list of connections that have not sent a whole header yet, oldest first.
  bool waiting_first = false;
  session_base* older = nullptr;
  session_base* newer = nullptr;
};

}  // namespace

struct http_server::impl {
  impl(web_application& a, http_server_settings s)
      : app(a),
        settings(std::move(s)),
        limits{settings.request_line_limit, settings.header_fields_limit, settings.body_limit},
        max_connections(settings.max_connections != 0 ? settings.max_connections
                                                      : connections_from_descriptor_limit()),
        max_handshakes(std::max<std::size_t>(64, max_connections / 4)),
        busy_connections(max_connections - max_connections / 4),
        max_waiting_first(busy_connections),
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

  web_application& app;
  http_server_settings settings;
  front_limits limits;
  std::size_t max_connections;
  std::size_t max_handshakes;
  // From this many open connections on, the header and idle times are the busy ones.
  std::size_t busy_connections;
  // Connections that have not sent a whole header yet take this many places at most: the
  // rest of the table is kept for those that have.
  std::size_t max_waiting_first;
  // How long an answer may take to be written.
  clock::duration write_time;
  clock::duration busy_header_time;
  clock::duration busy_idle_time;
  // How often each worker looks for connections past their deadline: a connection is closed
  // at most this long after its deadline.
  clock::duration sweep_interval;
  request_policy policy;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> waiting_first{0};
  // Open connections per peer network, for those that have one and are no trusted proxy.
  std::mutex address_mutex;
  std::unordered_map<address_key, std::size_t, address_key_hash> per_address;

  bool busy() const { return connections.load(std::memory_order_relaxed) >= busy_connections; }
  // Counts a connection from the address; false (and nothing counted) when it has its share.
  bool take_address(const address_key& key) {
    if (settings.max_connections_per_address == 0) return true;
    std::lock_guard lock(address_mutex);
    std::size_t& count = per_address[key];
    if (count >= settings.max_connections_per_address) return false;
    ++count;
    return true;
  }
  void give_address(const address_key& key) {
    if (settings.max_connections_per_address == 0) return;
    std::lock_guard lock(address_mutex);
    const auto found = per_address.find(key);
    if (found != per_address.end() && --found->second == 0) per_address.erase(found);
  }
  std::atomic<std::shared_ptr<ssl::context>> tls_context;
  std::mutex control_mutex;
  bool started = false;
  bool stopped = false;
  std::vector<std::unique_ptr<worker>> workers;
  std::shared_ptr<thread_control> threads = std::make_shared<thread_control>();
  std::atomic<std::uint64_t> handovers{0};
  // Looks for leaders held in the module and hands their workers over.
  stall_watch stalls{[this] { look_for_stalls(); }};

  void look_for_stalls();
  bool hand_over(worker& w);
};

namespace {

// One serving thread: its io_context, its own listening sockets and the connections they
// accepted. Only the thread touches the connection list and the I/O objects (the context runs
// without locks around its I/O); other threads only post to it.
//
// Timeouts are deadlines kept in each connection as a plain time, moved at each step of its
// life without a timer operation; one sweep timer per worker, running while it has
// connections, closes those past their deadline.
struct worker {
  explicit worker(http_server::impl& s) : server(s) {}

  void link(session_base* s) {
    s->next = sessions;
    if (sessions != nullptr) sessions->prev = s;
    sessions = s;
    ++session_count;
    s->waiting_first = true;
    s->older = newest_waiting;
    (newest_waiting != nullptr ? newest_waiting->newer : oldest_waiting) = s;
    newest_waiting = s;
    server.waiting_first.fetch_add(1, std::memory_order_relaxed);
    if (!sweeping) arm_sweep();
  }
  // The connection has sent a whole header (or is gone).
  void first_header_in(session_base* s) {
    if (!s->waiting_first) return;
    s->waiting_first = false;
    (s->older != nullptr ? s->older->newer : oldest_waiting) = s->newer;
    (s->newer != nullptr ? s->newer->older : newest_waiting) = s->older;
    s->older = s->newer = nullptr;
    server.waiting_first.fetch_sub(1, std::memory_order_relaxed);
  }
  // Room for a new connection: the one of this worker's that has waited longest for its first
  // header is closed. False when none waits.
  bool evict_oldest_waiting() {
    session_base* const s = oldest_waiting;
    if (s == nullptr) return false;
    first_header_in(s);
    s->evict();
    return true;
  }
  void unlink(session_base* s) {
    first_header_in(s);
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (sessions == s) sessions = s->next;
    --session_count;
    if (draining && session_count == 0) {
      drain_timer.cancel();
      sweep_timer.cancel();
    }
  }

  void arm_sweep() {
    sweeping = true;
    sweep_timer.expires_after(server.sweep_interval);
    sweep_timer.async_wait([this](beast::error_code ec) {
      sweeping = false;
      if (ec) return;
      const clock::time_point now = clock::now();
      const bool busy = server.busy();
      // Closing only cancels a connection's operation: none is destroyed during the walk.
      for (session_base* s = sessions; s != nullptr; s = s->next) {
        if (s->deadline <= now || (busy && s->busy_deadline <= now)) s->close_now();
      }
      if (session_count > 0 && !finished) arm_sweep();
    });
  }

  void do_accept(listener& l);
  void on_accept(listener& l, beast::error_code ec, socket_type socket);
  void start_session(listener& l, socket_type socket);
  void open_session(listener& l, socket_type socket, std::optional<address_key> address);
  void begin_drain();

  ~worker() {
    // Sessions destroyed with the context's pending handlers leave the timers alone.
    draining = false;
  }

  http_server::impl& server;
  session_base* sessions = nullptr;
  std::size_t session_count = 0;
  session_base* oldest_waiting = nullptr;
  session_base* newest_waiting = nullptr;
  bool draining = false;
  bool sweeping = false;
  // The drain's time is up: what is left is closed and the leader ends, even while a request
  // is still held in the module on a thread that handed the worker over.
  bool finished = false;
  // The slot of the thread that leads it.
  std::atomic<lead_slot*> lead{nullptr};
  // Declared after the list: destroying it destroys pending handlers and so the sessions,
  // which unlink themselves. Several threads may be inside it at once for a while (a leader,
  // and a thread that handed it over finishing its request), so it keeps its locks.
  net::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_SAFE};
  timer_type drain_timer{ioc};
  timer_type sweep_timer{ioc};
  std::vector<std::unique_ptr<listener>> listeners;
};

// Set on a thread whose worker was handed over while it was in the module.
thread_local bool this_thread_handed_over = false;
thread_local lead_slot* this_thread_slot = nullptr;

// Around the module's work on the leading thread. leave_module is false when the worker was
// handed over meanwhile: this thread no longer leads it and must post what is left.
void enter_module() {
  this_thread_slot->module_since.store(clock::now().time_since_epoch().count(),
                                       std::memory_order_relaxed);
}
bool leave_module() {
  if (this_thread_slot->module_since.exchange(0, std::memory_order_acq_rel) !=
      lead_slot::handed_over) {
    return true;
  }
  this_thread_handed_over = true;
  return false;
}

// A serving thread: leads its worker until the worker ends or is handed over, then waits as
// a spare for a worker to lead.
void serve_thread(std::shared_ptr<thread_control> control, worker* w) {
  {
    std::lock_guard lock(control->mutex);
    this_thread_slot = &control->slots.emplace_back();
  }
  for (;;) {
    if (w == nullptr) {
      std::unique_lock lock(control->mutex);
      ++control->spares;
      control->changed.wait(lock, [&] { return !control->handoffs.empty() || control->closing; });
      --control->spares;
      if (control->handoffs.empty()) return;
      w = control->handoffs.back();
      control->handoffs.pop_back();
    }
    this_thread_handed_over = false;
    w->lead.store(this_thread_slot, std::memory_order_release);
    while (!this_thread_handed_over && !w->finished && w->ioc.run_one() != 0) {
    }
    std::lock_guard lock(control->mutex);
    if (this_thread_handed_over) {
      --control->held;
    } else {
      --control->workers_running;
    }
    control->changed.notify_all();
    // A thread that ended its worker ends too; one that was handed over stays as a spare.
    if (!this_thread_handed_over) return;
    w = nullptr;
  }
}

// One connection. It has at most one operation outstanding at any time, and that operation's
// handler owns it: a step that starts no further operation ends the connection.
template <bool tls>
class session final : public session_base {
  using stream_type = std::conditional_t<tls, tls_stream, socket_type>;
  using owner = std::unique_ptr<session>;

 public:
  session(socket_type&& socket, worker& w, const listener& l, std::shared_ptr<ssl::context> ctx,
          std::optional<address_key> address)
      : address_(address),
        worker_(w),
        server_(w.server),
        listener_(l),
        context_(std::move(ctx)),
        stream_(make_stream(std::move(socket), context_.get())),
        front_(server_.limits) {
    beast::error_code ec;
    const tcp::endpoint remote = lowest().remote_endpoint(ec);
    if (!ec) remote_address_ = remote.address().to_string();
    trusted_ = server_.policy.trusts(remote_address_);
    if constexpr (tls) {
      if (server_.settings.hsts_seconds) {
        wire_.strict_transport = "max-age=" + std::to_string(*server_.settings.hsts_seconds);
      }
    } else {
      lowest().non_blocking(true, ec);
      write_at_once_ = !ec;
    }
    worker_.link(this);
  }

  ~session() override {
    if constexpr (tls) {
      // Most clients close without a close_notify, and the library drops from the cache the
      // session of a connection freed unshut, so that no session would ever resume. A session
      // that ended on a fatal alert has been dropped already.
      SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    if (handshaking_) server_.handshakes.fetch_sub(1);
    give_place();
    worker_.unlink(this);
  }

  void evict() override {
    close_now();
    give_place();
  }

  static void start(owner self) {
    session& s = *self;
    s.started_ = clock::now();
    s.await_header(s.started_);
    s.phase_ = phase::reading;
    if constexpr (tls) {
      s.handshaking_ = true;
      s.stream_.async_handshake(ssl::stream_base::server,
                                [self = std::move(self)](beast::error_code ec) mutable {
                                  session& s = *self;
                                  s.on_handshake(std::move(self), ec);
                                });
    } else {
      if (s.server_.stopping && !s.more_arrived()) return s.close_now();
      // A header already there is read and taken now, in the accept's turn: the worker may
      // accept a batch of further connections before this one's read comes round, and while
      // the table is full each of them closes the connection that has waited longest for its
      // header. It is answered in a turn of its own, as after any read (a request held in the
      // module may hand the worker over, which only a handler's end may follow).
      if (s.write_at_once_) {
        beast::error_code ec;
        const std::size_t got = s.stream_.read_some(s.buffer_.prepare(read_size), ec);
        if (ec == net::error::would_block) return s.do_read(std::move(self));
        if (ec) return s.close_now();
        s.buffer_.commit(got);
        s.last_read_ = clock::now();
        const auto data = s.buffer_.cdata();
        s.buffer_.consume(
            s.front_.feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
        if (s.front_.has_header()) s.worker_.first_header_in(&s);
        return net::post(s.worker_.ioc, [self = std::move(self)]() mutable {
          session& t = *self;
          t.process(std::move(self));
        });
      }
      s.do_read(std::move(self));
    }
  }

  // At stop: a connection waiting for a request that has not arrived closes; any other goes
  // on, and closes after its answer when no further request has arrived.
  void on_stop() override {
    if (phase_ == phase::waiting && !more_arrived()) close_now();
  }

  void close_now() override {
    phase_ = phase::closing;
    deadline = clock::time_point::max();
    busy_deadline = clock::time_point::max();
    beast::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

 private:
  enum class phase { waiting, reading, busy, closing };

  // The client is to send a header (or a body) from since on.
  void await_header(clock::time_point since) {
    deadline = since + server_.settings.header_timeout;
    busy_deadline = since + server_.busy_header_time;
  }

  static stream_type make_stream(socket_type&& socket, ssl::context* context) {
    if constexpr (tls) {
      return stream_type(std::move(socket), *context);
    } else {
      (void)context;
      return stream_type(std::move(socket));
    }
  }

  // Its places in the table and in the per-address share (the descriptor is closed by then).
  void give_place() {
    if (!placed_) return;
    placed_ = false;
    if (address_) server_.give_address(*address_);
    server_.connections.fetch_sub(1);
  }

  socket_type& lowest() {
    if constexpr (tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The handler of an operation that completes with (error, bytes): it hands the connection
  // on to the step.
  template <void (session::*step)(owner, beast::error_code, std::size_t)>
  struct then {
    owner self;
    void operator()(beast::error_code ec, std::size_t bytes) {
      session& s = *self;
      (s.*step)(std::move(self), ec, bytes);
    }
  };

  // Bytes of a further request are here already (in the buffer, the TLS layer or the socket).
  bool more_arrived() {
    if (buffer_.size() > 0) return true;
    if constexpr (tls) {
      if (stream_.has_buffered()) return true;
    }
    beast::error_code ec;
    return lowest().available(ec) > 0 && !ec;
  }

  void on_handshake(owner self, beast::error_code ec) {
    handshaking_ = false;
    server_.handshakes.fetch_sub(1);
    if (ec) return close_now();
    // The client's last flight (its Finished) is acknowledged now. Nothing else goes back to it
    // before the answer, and a client that sends its request in a write of its own holds it
    // until that acknowledgement (Nagle), which the kernel delays by 40 ms: the first answer of
    // every TLS 1.3 connection, and of every resumed TLS 1.2 one, waited so.
    const int now = 1;
    ::setsockopt(lowest().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
    ticket_due_ = SSL_version(stream_.native_handle()) == TLS1_3_VERSION;
    if (server_.stopping && !more_arrived()) return close_now();
    do_read(std::move(self));
  }

  void do_read(owner self) {
    stream_.async_read_some(buffer_.prepare(read_size), then<&session::on_read>{std::move(self)});
  }

  void on_read(owner self, beast::error_code ec, std::size_t bytes) {
    if (ec) return close_now();
    buffer_.commit(bytes);
    last_read_ = clock::now();
    if (phase_ == phase::waiting) {
      // The next request's first bytes: its header deadline runs from here.
      phase_ = phase::reading;
      started_ = last_read_;
      await_header(last_read_);
    }
    process(std::move(self));
  }

  void process(owner self) {
    const auto data = buffer_.cdata();
    const std::size_t used =
        front_.feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(used);
    if (waiting_first && front_.has_header()) worker_.first_header_in(this);
    switch (front_.current()) {
      case http_request_parser::state::header:
        return do_read(std::move(self));
      case http_request_parser::state::body:
        if (!body_begun_) {
          body_begun_ = true;
          await_header(last_read_);
          if (front_.expects_continue() && buffer_.size() == 0) {
            return send_continue(std::move(self));
          }
        }
        return do_read(std::move(self));
      case http_request_parser::state::complete:
        return serve_request(std::move(self));
      case http_request_parser::state::refused:
        return send_refusal(std::move(self), front_.refusal());
    }
  }

  void send_continue(owner self) {
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(go_on.data(), go_on.size()),
                     then<&session::on_continue_sent>{std::move(self)});
  }

  void on_continue_sent(owner self, beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    do_read(std::move(self));
  }

  // A whole request, answered with the demo index, a site file or the module.
  void serve_request(owner self) {
    phase_ = phase::busy;
    const front_request& req = front_.request();
    request_fields fields{
        .method = req.method_string(), .target = req.target(), .host = req[http::field::host]};
    if (trusted_) {
      fields.forwarded = req["Forwarded"];
      fields.x_forwarded_host = req["X-Forwarded-Host"];
      fields.x_forwarded_port = req["X-Forwarded-Port"];
    }
    module_ = server_.policy.route(fields, listener_.port_text, trusted_, routed_, answer_);
    if (module_) {
      // The module may read files, and a file on a hung share holds it: past handover_after
      // this thread's other connections go on on another thread, and this one posts the
      // answer back when the module returns.
      deadline = clock::time_point::max();
      enter_module();
      answer_request(server_.app, routed_, answer_);
      if (!leave_module()) return hand_back(std::move(self));
    }
    finish_answer(std::move(self));
  }

  // Runs on the held thread, which no longer leads the worker: it reads the request and
  // posts the rest to the leader, touching nothing that a drain closing the connection
  // meanwhile touches.
  void hand_back(owner self) {
    if (const auto& hook = server_.settings.on_stall) {
      try {
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started_);
        hook("a held request left the module after " + std::to_string(held.count()) +
             " ms: " + std::string(front_.request().target()));
      } catch (...) {
      }
    }
    net::post(worker_.ioc, [self = std::move(self)]() mutable {
      session& s = *self;
      // The answer's time to be written runs from when it was made.
      s.last_read_ = clock::now();
      s.finish_answer(std::move(self));
    });
  }

  void finish_answer(owner self) {
    const front_request& req = front_.request();
    const request_fields fields{
        .method = req.method_string(), .version = req.version(), .keep_alive = req.keep_alive()};
    // At stop, a request that has arrived behind this one is still answered.
    const bool closing = server_.stopping && !more_arrived();
    keep_alive_ = request_policy::frame(fields, routed_, closing, wire_);
    wire_.date = current_date();
    send(std::move(self));
  }

  // A refused request: answered with "Connection: close", then the connection lingers and
  // closes.
  void send_refusal(owner self, int status) {
    phase_ = phase::busy;
    keep_alive_ = false;
    module_ = false;
    answer_ = host_page(status);
    wire_.date = current_date();
    wire_.connection = "close";
    wire_.with_body = true;
    send(std::move(self));
  }

  void send(owner self) {
    const std::string_view head = head_.write(answer_, wire_);
    body_bytes_ = wire_.with_body ? answer_.body.size() : 0;
    log();
    std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                             net::buffer(answer_.body.data(), body_bytes_)};
    // The answer follows the request's last bytes at once: its time to be written runs from
    // them.
    deadline = last_read_ + server_.write_time;
    busy_deadline = clock::time_point::max();
    if constexpr (tls) {
      // Asked for here, after the request's last read, so that the ticket goes out with the
      // answer's records rather than on the next read.
      if (ticket_due_) {
        ticket_due_ = false;
        SSL_new_session_ticket(stream_.native_handle());
        stream_.gather_next_write();
      }
    } else if (write_at_once_ && buffer_.size() == 0) {
      // Most answers fit in the socket's send buffer: one non-blocking send, and the reactor
      // only for what is left. (With a pipelined request waiting, the write goes through the
      // reactor, so that its answer does not start inside this one's handler.)
      beast::error_code ec;
      const std::size_t sent = stream_.write_some(buffers, ec);
      if (ec != net::error::would_block) {
        if (ec || sent == head.size() + body_bytes_) return on_write(std::move(self), ec, sent);
        std::size_t skip = sent;
        for (net::const_buffer& part : buffers) {
          const std::size_t n = std::min(skip, part.size());
          part += n;
          skip -= n;
        }
      }
    }
    net::async_write(stream_, buffers, then<&session::on_write>{std::move(self)});
  }

  // Written before the answer goes out, so that a client that has its answer finds the line.
  void log() {
    access_log* const log = server_.settings.log;
    if (log == nullptr) return;
    access_entry entry;
    entry.remote_address = remote_address_;
    entry.when = std::time(nullptr);
    entry.request_line = front_.request_line();
    entry.status = answer_.status;
    entry.body_bytes = body_bytes_;
    if (front_.has_header()) {
      const auto& req = front_.request();
      entry.referer = std::string(req[http::field::referer]);
      entry.user_agent = std::string(req[http::field::user_agent]);
    }
    log->write(entry);
  }

  void report(clock::time_point now) {
    const auto& hook = server_.settings.on_request;
    if (!hook) return;
    request_record record;
    if (front_.has_header()) {
      record.method = front_.request().method_string();
      record.target = front_.request().target();
    }
    record.remote_address = remote_address_;
    record.status = answer_.status;
    record.body_bytes = body_bytes_;
    record.duration = now - started_;
    record.module = module_;
    record.tls = tls;
    record.answer = module_ ? &answer_ : nullptr;
    hook(record);
  }

  void on_write(owner self, beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    const clock::time_point now = clock::now();
    report(now);
    if (!keep_alive_) return linger(std::move(self), now);
    front_.restart();
    body_begun_ = false;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      phase_ = phase::reading;
      started_ = now;
      last_read_ = now;
      await_header(now);
      return process(std::move(self));
    }
    if (server_.stopping && !more_arrived()) return close_now();
    phase_ = phase::waiting;
    deadline = now + server_.settings.idle_timeout;
    busy_deadline = now + server_.busy_idle_time;
    // The next request's read tries the socket at once, and just after an answer the client
    // has had no time to send it: the try would find nothing, and the bytes would be read
    // again once the reactor reports them, two system calls for one request. So the read
    // waits behind the worker's other ready work: while the worker is busy, the request is
    // there by then and one read takes it; while it is idle, the read goes first all the same.
    net::defer(worker_.ioc, [self = std::move(self)]() mutable {
      session& s = *self;
      s.do_read(std::move(self));
    });
  }

  void linger(owner self, clock::time_point now) {
    phase_ = phase::closing;
    deadline = now + linger_time;
    busy_deadline = clock::time_point::max();
    if constexpr (tls) {
      stream_.async_shutdown([self = std::move(self)](beast::error_code) { self->close_now(); });
    } else {
      beast::error_code ignored;
      lowest().shutdown(tcp::socket::shutdown_send, ignored);
      do_drain(std::move(self));
    }
  }

  void do_drain(owner self) {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(read_size), then<&session::on_drain>{std::move(self)});
  }

  void on_drain(owner self, beast::error_code ec, std::size_t bytes) {
    drained_ += bytes;
    if (ec || drained_ > linger_bytes) return close_now();
    do_drain(std::move(self));
  }

  const std::optional<address_key> address_;  // counted in the per-address table
  worker& worker_;
  http_server::impl& server_;
  const listener& listener_;
  std::shared_ptr<ssl::context> context_;  // the TLS pair this connection began with
  stream_type stream_;
  beast::flat_buffer buffer_;
  http_request_parser front_;
  // Kept from one request to the next, so that their buffers are reused.
  routed_request routed_;
  http_answer answer_;
  wire_options wire_;
  answer_head_writer head_;
  std::string remote_address_;
  clock::time_point started_;    // the current request's first byte
  clock::time_point last_read_;  // the last read's completion
  std::uint64_t body_bytes_ = 0;
  std::size_t drained_ = 0;
  phase phase_ = phase::reading;
  bool trusted_ = false;
  bool keep_alive_ = false;
  bool body_begun_ = false;
  bool module_ = false;
  bool handshaking_ = false;    // counted in the server's handshakes
  bool ticket_due_ = false;     // a TLS 1.3 session whose ticket is to go with the next answer
  bool write_at_once_ = false;  // the socket does not block: an answer is first sent at once
  bool placed_ = true;          // counted in the table (and the per-address share)
};

void worker::do_accept(listener& l) {
  l.acceptor.async_accept([this, &l](beast::error_code ec, socket_type socket) {
    on_accept(l, ec, std::move(socket));
  });
}

void worker::on_accept(listener& l, beast::error_code ec, socket_type socket) {
  if (ec == net::error::operation_aborted) return;
  if (!ec) {
    start_session(l, std::move(socket));
    // The connections queued behind this one are taken now, a batch at a time. One accept
    // a turn would put each behind every answer the worker has to write, and a burst of
    // new clients would wait whole turns for each connection ahead of it.
    for (std::size_t taken = 1; taken < accept_batch && l.taken_at_once; ++taken) {
      if (server.stopping || !l.acceptor.is_open()) return;
      socket_type next(ioc);
      l.acceptor.accept(next, ec);
      if (ec) break;
      start_session(l, std::move(next));
    }
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  }
  if (server.stopping || !l.acceptor.is_open()) return;
  if (ec) {
    if (!out_of_resources(ec)) return do_accept(l);  // a connection gone before it was taken
    // Accepting again would fail at once: wait for descriptors to be given back.
    l.pause.expires_after(server.settings.accept_pause);
    l.pause.async_wait([this, &l](beast::error_code wait_error) {
      if (!wait_error && !server.stopping) do_accept(l);
    });
    return;
  }
  do_accept(l);
}

void worker::start_session(listener& l, socket_type socket) {
  beast::error_code ec;
  // Sent at once: see the header.
  socket.set_option(tcp::no_delay(true), ec);
  std::optional<address_key> address;
  if (server.settings.max_connections_per_address != 0) {
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : remote.address().to_string();
    if (!ec && !server.policy.trusts(peer)) {
      address = share_network(peer, server.settings.ipv6_share_prefix);
    }
  }
  if (address && !server.take_address(*address)) {
    socket.close(ec);
    return;
  }
  const bool full = server.connections.fetch_add(1) >= server.max_connections;
  if ((full || server.waiting_first.load(std::memory_order_relaxed) >= server.max_waiting_first) &&
      !evict_oldest_waiting() && full) {
    server.connections.fetch_sub(1);
    if (address) server.give_address(*address);
    socket.close(ec);
    return;
  }
  open_session(l, std::move(socket), address);
}

void worker::open_session(listener& l, socket_type socket, std::optional<address_key> address) {
  if (l.tls) {
    // A handshake's state is what a connection costs most: their number is bounded.
    if (server.handshakes.fetch_add(1) >= server.max_handshakes) {
      server.handshakes.fetch_sub(1);
      if (address) server.give_address(*address);
      server.connections.fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    session<true>::start(std::make_unique<session<true>>(std::move(socket), *this, l,
                                                         server.tls_context.load(), address));
  } else {
    session<false>::start(
        std::make_unique<session<false>>(std::move(socket), *this, l, nullptr, address));
  }
}

void worker::begin_drain() {
  draining = true;
  for (auto& l : listeners) {
    // Connections already queued on the listener are taken: their requests may be there.
    beast::error_code ec;
    l->acceptor.non_blocking(true, ec);
    for (std::size_t i = 0; i < server.max_connections && !ec; ++i) {
      socket_type socket(ioc);
      l->acceptor.accept(socket, ec);
      if (!ec) start_session(*l, std::move(socket));
    }
    l->acceptor.close(ec);
    l->pause.cancel();
  }
  for (session_base* s = sessions; s != nullptr; s = s->next) s->on_stop();
  if (session_count == 0) {
    sweep_timer.cancel();
    return;
  }
  drain_timer.expires_after(server.settings.drain_timeout);
  drain_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    for (session_base* s = sessions; s != nullptr; s = s->next) s->close_now();
    // A request still held in the module keeps its session until the module returns; the
    // leader does not wait for it.
    finished = true;
    sweep_timer.cancel();
  });
}

}  // namespace

// Gives w a spare thread to lead it, when its leader is still in the module that it entered
// handover_after ago or earlier. A spare is made ready first, so that a worker is never
// handed over without one; false when none could be started.
bool http_server::impl::hand_over(worker& w) {
  lead_slot* const slot = w.lead.load(std::memory_order_acquire);
  if (slot == nullptr) return true;
  const clock::rep since = slot->module_since.load(std::memory_order_relaxed);
  if (since == 0 || since == lead_slot::handed_over) return true;
  if (clock::now().time_since_epoch().count() - since <
      std::chrono::duration_cast<clock::duration>(handover_after).count()) {
    return true;
  }
  {
    std::lock_guard lock(threads->mutex);
    if (threads->spares <= threads->handoffs.size()) {
      try {
        std::thread(serve_thread, threads, nullptr).detach();
      } catch (const std::system_error&) {
        return false;  // tried again at the next look
      }
    }
  }
  clock::rep expected = since;
  if (!slot->module_since.compare_exchange_strong(expected, lead_slot::handed_over,
                                                  std::memory_order_acq_rel)) {
    return true;  // it left the module meanwhile
  }
  handovers.fetch_add(1, std::memory_order_relaxed);
  std::size_t held_now = 0;
  {
    std::lock_guard lock(threads->mutex);
    held_now = ++threads->held;
    threads->handoffs.push_back(&w);
    threads->changed.notify_all();
  }
  if (settings.on_stall) {
    try {
      settings.on_stall("a request has been in the module for over " +
                        std::to_string(handover_after.count()) +
                        " ms (a hung file read?): its thread's other connections go on on "
                        "another thread; requests held now: " +
                        std::to_string(held_now));
    } catch (...) {
    }
  }
  return true;
}

void http_server::impl::look_for_stalls() {
  for (auto& w : workers) hand_over(*w);
}

http_server::http_server(web_application& app, http_server_settings settings)
    : impl_(std::make_unique<impl>(app, std::move(settings))) {
  const http_server_settings& s = impl_->settings;
  struct wanted {
    listen_address address;
    bool tls;
  };
  std::vector<wanted> listens;
  if (s.listen_plain) listens.push_back({{s.host, s.port}, false});
  for (const auto& address : s.tls_listen) listens.push_back({address, true});
  if (listens.empty()) throw std::runtime_error("nothing to listen on");
  if (!s.tls_listen.empty()) {
    if (s.tls_cert.empty() || s.tls_key.empty()) {
      throw std::runtime_error("a TLS listener needs a certificate and a key");
    }
    impl_->tls_context.store(load_tls_context(s));
  }

  unsigned count = s.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) impl_->workers.push_back(std::make_unique<worker>(*impl_));

  // The inherited socket: every worker accepts on a duplicate of it.
  const auto adopt_listener = [this](int fd) {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
      throw std::runtime_error("the inherited socket is no TCP socket");
    }
    const tcp protocol = bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    for (auto& w : impl_->workers) {
      auto l = std::make_unique<listener>(w->ioc, false);
      beast::error_code ec;
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0 || l->acceptor.assign(protocol, copy, ec)) {
        throw std::runtime_error("cannot use the inherited socket: " + ec.message());
      }
      l->port_text = std::to_string(l->acceptor.local_endpoint().port());
      l->shared = true;
      w->listeners.push_back(std::move(l));
    }
  };

  for (const wanted& want : listens) {
    if (!want.tls && s.inherited_listener >= 0) {
      adopt_listener(s.inherited_listener);
      continue;
    }
    const std::string host = want.address.host == "localhost" ? "127.0.0.1" : want.address.host;
    std::uint16_t port = want.address.port;
    // The socket, as an acceptor of the worker's context.
    const auto take = [&](int fd, listener& l) {
      beast::error_code ec;
      if (l.acceptor.assign(is_ipv6_socket(fd) ? tcp::v6() : tcp::v4(), fd, ec)) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port) +
                                 ": " + ec.message());
      }
    };
    {
      // A probe without SO_REUSEPORT first, so that a port another process listens on is
      // refused rather than shared with it; it also picks the port for port 0.
      const std::string name = host + " port " + std::to_string(port);
      listener probe(impl_->workers.front()->ioc, want.tls);
      take(open_listen_socket(want.address, {.name = name, .v6_only = true, .listen = false}),
           probe);
      port = probe.acceptor.local_endpoint().port();
    }
    // Every worker listens on the same address and port; the kernel spreads the connections.
    const std::string name = host + " port " + std::to_string(port);
    for (auto& w : impl_->workers) {
      auto l = std::make_unique<listener>(w->ioc, want.tls);
      take(open_listen_socket({want.address.host, port},
                              {.name = name, .reuse_port = true, .v6_only = true}),
           *l);
      port = l->acceptor.local_endpoint().port();
      l->port_text = std::to_string(port);
      w->listeners.push_back(std::move(l));
    }
  }
}

http_server::~http_server() {
  stop();
  thread_control& control = *impl_->threads;
  std::unique_lock lock(control.mutex);
  // A thread held in the module by a hung file read is still inside its worker's context:
  // it is given a moment, and if it is still held then, the server's state is left to it.
  const auto grace =
      std::min<clock::duration>(impl_->settings.drain_timeout, std::chrono::seconds(1));
  const bool released = control.changed.wait_for(lock, grace, [&] { return control.held == 0; });
  control.closing = true;
  control.changed.notify_all();
  lock.unlock();
  if (!released) held_threads::leave_behind(std::move(impl_));
}

std::uint16_t http_server::port() const {
  return impl_->workers.front()->listeners.front()->acceptor.local_endpoint().port();
}

std::string http_server::base_address() const {
  const auto& l = *impl_->workers.front()->listeners.front();
  return std::string(l.tls ? "https://" : "http://") + address_text(l.acceptor.local_endpoint()) +
         ":" + l.port_text;
}

std::vector<std::uint16_t> http_server::tls_ports() const {
  std::vector<std::uint16_t> ports;
  for (const auto& l : impl_->workers.front()->listeners) {
    if (l->tls) ports.push_back(static_cast<std::uint16_t>(std::stoul(l->port_text)));
  }
  return ports;
}

std::vector<std::string> http_server::tls_base_addresses() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->workers.front()->listeners) {
    if (l->tls)
      out.push_back("https://" + address_text(l->acceptor.local_endpoint()) + ":" + l->port_text);
  }
  return out;
}

std::size_t http_server::open_connections() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

http_server::stall_counts http_server::stalls() const {
  stall_counts counts;
  counts.handovers = impl_->handovers.load(std::memory_order_relaxed);
  std::lock_guard lock(impl_->threads->mutex);
  counts.held = impl_->threads->held;
  return counts;
}

void http_server::start() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  thread_control& control = *impl_->threads;
  for (auto& w : impl_->workers) {
    for (auto& l : w->listeners) {
      beast::error_code ec;
      if (!l->shared && !l->tls) {
        l->acceptor.non_blocking(true, ec);
        l->taken_at_once = !ec;
      }
      w->do_accept(*l);
    }
    {
      std::lock_guard lock(control.mutex);
      ++control.workers_running;
    }
    std::thread(serve_thread, impl_->threads, w.get()).detach();
  }
  impl_->stalls.start();
}

bool http_server::reload(std::ostream& err) {
  bool taken = true;
  const http_server_settings& s = impl_->settings;
  if (!s.tls_listen.empty()) {
    try {
      impl_->tls_context.store(load_tls_context(s));
    } catch (const std::exception& e) {
      err << "agngener: keeping the TLS certificate in use: " << e.what() << std::endl;
      taken = false;
    }
  }
  if (s.on_reload) s.on_reload();
  return taken;
}

void http_server::stop() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping = true;
  for (auto& w : impl_->workers) {
    if (impl_->started) {
      net::post(w->ioc, [raw = w.get()] { raw->begin_drain(); });
    } else {
      for (auto& l : w->listeners) {
        beast::error_code ignored;
        l->acceptor.close(ignored);
      }
    }
  }
  thread_control& control = *impl_->threads;
  std::unique_lock running(control.mutex);
  control.changed.wait(running, [&] { return control.workers_running == 0; });
  running.unlock();
  impl_->stalls.stop();
}

}  // namespace agn
