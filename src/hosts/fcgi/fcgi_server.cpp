#include "hosts/fcgi/fcgi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "hosts/cgi/cgi_mapping.h"
#include "hosts/common/held_threads.h"
#include "hosts/common/listen_address.h"
#include "hosts/common/posix/listen_socket.h"
#include "hosts/fcgi/fcgi_records.h"

namespace agn {

namespace {

using clock_rep = std::chrono::steady_clock::rep;

// The listening socket a FastCGI process manager hands over (FCGI_LISTENSOCK_FILENO).
constexpr int listen_socket_fileno = 0;

using held_threads::held_after;

// What one read takes from a connection: a whole request of a front server, as a rule.
constexpr std::size_t read_size = 16 * 1024;
// How long a connection closed after its answer is read to its end, so that records still
// coming from the front server (the rest of a body) do not make the close a reset that would
// lose the answer.
constexpr std::chrono::milliseconds linger_for{2000};
// Connections accepted for one wake-up of the listening socket, before it is armed again.
constexpr int accepts_per_wake = 64;

std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

int open_unix_socket(const std::string& path, int backlog) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw std::invalid_argument("invalid Unix socket path \"" + path +
                                "\": give unix:PATH, at most " +
                                std::to_string(sizeof address.sun_path - 1) + " bytes");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw system_failure("socket");
  // A socket file left by an earlier run is replaced; any other file is not touched.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const auto failure = system_failure("cannot listen on unix:" + path);
    ::close(fd);
    throw failure;
  }
  // The front server runs as its own user; who may connect is decided by the folder's rights.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, backlog) != 0) {
    const auto failure = system_failure("listen on unix:" + path);
    ::close(fd);
    throw failure;
  }
  return fd;
}

bool is_listening_socket(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// How long a write waits for a full socket buffer to take more: serve's default write time.
constexpr int write_wait_ms = 10'000;

// Writes every piece, in order, with as few system calls as the socket allows; waits when
// its buffer is full, for at most write_wait_ms each time. False when the connection failed
// (the front server went away or took nothing for that long, or the stop closed it).
bool write_pieces(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t most = 64;
  iovec vectors[most];
  std::size_t next = 0;
  std::size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < most; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (piece.empty()) continue;
      vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) return true;
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // A front server that takes nothing for this long has gone: the connection ends, as
      // serve ends one whose answer is not taken within its write time.
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, write_wait_ms);
      if (ready < 0 && errno != EINTR) return false;
      if (ready == 0) return false;
      if ((writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return true;
}

// A peer's address as text, an IPv4 address mapped into IPv6 as IPv4.
std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

}  // namespace

struct fcgi_server::impl {
  web_application& app;
  fcgi_settings settings;
  int listen_fd = -1;
  bool own_socket = true;
  std::string address;
  std::uint16_t port = 0;
  int epoll_fd = -1;
  int wake_fd = -1;  // written once, when the threads are to end
  std::mutex stop_mutex;
  bool stopped = false;
  bool listens_on_tcp = false;
  // FCGI_WEB_SERVER_ADDRS: the front servers' addresses allowed to connect over TCP; empty:
  // any.
  std::vector<std::string> web_servers;
  // What epoll's events point at besides connections.
  char listen_tag = 0;
  char wake_tag = 0;

  // A connection of the front server. At any time it is either armed in the epoll set (no
  // thread has it; state armed) or owned by one thread (busy), which alone reads it, serves
  // it and arms it again or closes it. At the stop, idle armed connections become closing and
  // are freed once the threads have ended.
  struct connection {
    enum : int { armed, busy, closing };
    explicit connection(int f) : fd(f) {}
    int fd;
    std::atomic<int> state{armed};
    fcgi_reader reader;
    bool counted = false;  // in open_requests: a request begun and not answered
    // Answered and shut down for writing: read to its end until this time (0: not lingering),
    // then shut down for reading too, which wakes its owner to close it.
    std::atomic<clock_rep> linger_until{0};
  };
  std::mutex connections_mutex;
  std::unordered_set<connection*> connections;  // every one open, under connections_mutex
  bool accepting = true;                        // under connections_mutex
  std::atomic<bool> stopping{false};
  std::atomic<bool> threads_end{false};
  std::atomic<unsigned> open_requests{0};
  std::atomic<unsigned> serving{0};
  // At most max_in_epoll threads sleep in epoll_wait at once: every sleeper is woken for a
  // request that a thread about to finish its own would have taken without sleeping, and
  // many sleepers contend for the epoll set's lock in the kernel. The other threads wait
  // here. One of them, the lookout, goes to epoll_wait once none has slept there for
  // busy_before_more (those that did are all serving, and requests may be waiting), so that a
  // burst of slow requests still gets up to --threads threads, one more per
  // busy_before_more. The lookout is woken when the last sleeper leaves epoll_wait, then
  // looks every busy_before_more until it has seen a sleeper there for lookout_rest.
  static constexpr unsigned max_in_epoll = 2;
  static constexpr std::chrono::microseconds busy_before_more{1000};
  static constexpr std::chrono::milliseconds lookout_rest{100};
  std::mutex turn_mutex;
  std::condition_variable turn;
  unsigned in_epoll = 0;        // under turn_mutex
  unsigned parked = 0;          // under turn_mutex
  bool lookout_awake = false;   // under turn_mutex
  clock_rep none_in_epoll = 0;  // under turn_mutex: since when in_epoll is 0 (0: it is not)

  // One serving thread. The stall watch sees since when it serves its request; stop() sees
  // that request's connection (-1: none), so that a request still held in the module at the
  // drain's end can be closed, and whether the thread has ended.
  struct thread_slot {
    static constexpr clock_rep held_mark = -1;
    std::thread thread;
    std::atomic<clock_rep> serving_since{0};  // 0: between requests; held_mark: counted held
    std::mutex fd_mutex;
    int serving_fd = -1;
    bool ended = false;  // under slots_mutex
  };
  std::mutex slots_mutex;
  std::condition_variable slot_changed;
  std::deque<thread_slot> slots;  // never moved: each thread keeps a reference to its own
  // Under slots_mutex: threads not ended, and of them those held in the module past
  // held_after. A held request's thread is replaced by a new one, so that --threads threads
  // keep serving; when it ends, the surplus thread ends too.
  unsigned live = 0;
  unsigned held = 0;
  stall_watch stalls{[this] { look_for_stalls(); }};
  // Threads still held at the drain's end: the server's state is left to them.
  bool left_to_threads = false;

  static clock_rep now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  void begin_serving(thread_slot& slot, int fd) {
    {
      std::lock_guard lock(slot.fd_mutex);
      slot.serving_fd = fd;
    }
    slot.serving_since.store(now_ticks(), std::memory_order_relaxed);
  }
  // True when this thread is one too many now and should end.
  bool end_serving(thread_slot& slot) {
    {
      std::lock_guard lock(slot.fd_mutex);
      slot.serving_fd = -1;
    }
    if (slot.serving_since.exchange(0, std::memory_order_acq_rel) != thread_slot::held_mark) {
      return false;
    }
    std::lock_guard lock(slots_mutex);
    --held;
    if (live - held <= settings.threads) return false;
    --live;
    return true;
  }

  // Starts a thread on a new slot; under slots_mutex. False when none could be started.
  bool add_thread() {
    try {
      thread_slot& slot = slots.emplace_back();
      try {
        slot.thread = std::thread([this, &slot] { run_thread(slot); });
      } catch (...) {
        slots.pop_back();
        throw;
      }
      ++live;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // At each look of the stall watch: a thread serving one request for held_after or longer
  // counts as held, and a new thread takes its place; ended surplus threads are joined.
  void look_for_stalls() {
    std::lock_guard lock(slots_mutex);
    end_lingering(now_ticks());
    const clock_rep limit =
        now_ticks() -
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(held_after).count();
    for (thread_slot& slot : slots) {
      if (slot.ended) {
        if (slot.thread.joinable()) slot.thread.join();
        continue;
      }
      clock_rep since = slot.serving_since.load(std::memory_order_relaxed);
      if (since == 0 || since == thread_slot::held_mark || since > limit) continue;
      if (!slot.serving_since.compare_exchange_strong(since, thread_slot::held_mark)) continue;
      ++held;
      if (live - held < settings.threads) add_thread();
    }
  }

  impl(web_application& a, fcgi_settings s) : app(a), settings(std::move(s)) {}

  void open() {
    if (settings.listen.empty()) {
      if (!is_listening_socket(listen_socket_fileno)) {
        throw std::runtime_error("no --listen given and standard input is not a listening socket");
      }
      listen_fd = listen_socket_fileno;
      own_socket = false;
      address = "standard input";
    } else if (settings.listen.starts_with("unix:")) {
      const std::string path = settings.listen.substr(5);
      listen_fd = open_unix_socket(path, settings.backlog);
      address = "unix:" + path;
    } else {
      listen_fd = open_listen_socket(parse_listen_address(settings.listen),
                                     {.name = settings.listen, .backlog = settings.backlog});
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &size);
      char host[INET6_ADDRSTRLEN] = {};
      if (bound.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        port = ntohs(v6.sin6_port);
        address = std::string("[").append(host).append("]:").append(std::to_string(port));
      } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
        address = std::string(host) + ":" + std::to_string(port);
      }
    }
    sockaddr_storage listening{};
    socklen_t listening_size = sizeof listening;
    listens_on_tcp =
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&listening), &listening_size) == 0 &&
        (listening.ss_family == AF_INET || listening.ss_family == AF_INET6);
    // Non-blocking: accept() takes what is queued and says EAGAIN when another process
    // sharing an inherited socket took the connection.
    const int flags = ::fcntl(listen_fd, F_GETFL);
    ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    if (listens_on_tcp) read_web_server_addresses();
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw system_failure("eventfd");
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw system_failure("epoll_create1");
    epoll_event listen_event{};
    listen_event.events = EPOLLIN | EPOLLONESHOT;
    listen_event.data.ptr = &listen_tag;
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;  // level-triggered: once written, every thread sees it
    wake_event.data.ptr = &wake_tag;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listen_event) != 0 ||
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
      throw system_failure("epoll_ctl");
    }
  }

  void read_web_server_addresses() {
    const char* listed = std::getenv("FCGI_WEB_SERVER_ADDRS");
    if (listed == nullptr) return;
    std::string_view rest = listed;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view one = rest.substr(0, comma);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (!one.empty()) web_servers.emplace_back(one);
    }
  }

  void close_all() {
    for (connection* c : connections) {
      ::close(c->fd);
      delete c;
    }
    connections.clear();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    epoll_fd = wake_fd = -1;
    if (own_socket && listen_fd >= 0) ::close(listen_fd);
    if (own_socket && settings.listen.starts_with("unix:")) {
      ::unlink(settings.listen.substr(5).c_str());
    }
    listen_fd = -1;
  }

  // The stop's first step: no new connection, those without a request begun closed; those with one
  // stay armed for the rest of it.
  void stop_accepting() {
    stopping.store(true);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    std::lock_guard lock(connections_mutex);
    accepting = false;
    for (connection* c : connections) {
      int expected = connection::armed;
      if (!c->state.compare_exchange_strong(expected, connection::busy)) continue;
      if (!c->reader.request_begun()) {
        c->state.store(connection::closing);
        ::shutdown(c->fd, SHUT_RDWR);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
      } else {
        arm(*c);  // an event that came while the stop held it is seen again
      }
    }
  }

  bool drained() const { return open_requests.load() == 0 && serving.load() == 0; }

  void arm(connection& c) {
    c.state.store(connection::armed, std::memory_order_release);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &c;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
  }

  // Only by the thread that owns c (or at the end, when no thread is left).
  void drop(connection& c) {
    if (c.counted) open_requests.fetch_sub(1);
    {
      std::lock_guard lock(connections_mutex);
      connections.erase(&c);
    }
    ::close(c.fd);  // leaves the epoll set with it
    delete &c;
  }

  bool allowed(const sockaddr_storage& peer) const {
    if (web_servers.empty()) return true;
    return std::find(web_servers.begin(), web_servers.end(), peer_text(peer)) != web_servers.end();
  }

  void accept_connections() {
    bool failed = false;
    for (int i = 0; i < accepts_per_wake; ++i) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Anything but EAGAIN (out of descriptors): give the system a moment rather than spin.
        failed = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      if (listens_on_tcp) {
        if (!allowed(peer)) {
          ::close(fd);
          continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      auto* c = new connection(fd);
      {
        std::lock_guard lock(connections_mutex);
        if (!accepting) {
          ::close(fd);
          delete c;
          continue;
        }
        connections.insert(c);
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.ptr = c;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    }
    if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stopping.load()) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &listen_tag;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &event);
  }

  // What a thread keeps from one request to the next.
  struct thread_buffers {
    std::vector<char> input = std::vector<char>(read_size);
    std::string parameters;  // "NAME=VALUE" strings, NUL after each
    std::vector<const char*> variables;
    fcgi_answer_records records;
    // The request, its answer and the answer's bytes, each refilled by the next request.
    request_data data;
    http_answer answer;
    std::string bytes;
  };

  // False when the answer could not be written.
  bool serve_one(connection& c, thread_buffers& b) {
    const auto started = std::chrono::steady_clock::now();
    parameters_as_variables(c.reader.parameters(), b.parameters, b.variables);
    cgi_request(b.data, b.variables.data());
    app.handle(b.data, b.answer);
    write_cgi_answer_bytes(b.bytes, b.answer, !cgi_answer_without_body(b.data.method));
    b.records.build(c.reader.request_id(), b.bytes);
    const bool written = write_pieces(c.fd, b.records.pieces);
    if (settings.on_answer)
      settings.on_answer(b.answer, std::chrono::steady_clock::now() - started);
    return written;
  }

  void count(connection& c) {
    const bool open = c.reader.request_begun();
    if (open == c.counted) return;
    c.counted = open;
    if (open) {
      open_requests.fetch_add(1);
    } else {
      open_requests.fetch_sub(1);
    }
  }

  // Reads what came on c (owned by this thread), serves what is complete, then arms c again
  // or closes it. True when this thread is one too many now and should end.
  bool serve_connection(connection& c, thread_slot& slot, thread_buffers& b) {
    bool surplus = false;
    for (;;) {
      const ssize_t got = ::read(c.fd, b.input.data(), b.input.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {  // the front server closed it, or it failed
        drop(c);
        return surplus;
      }
      std::string_view input(b.input.data(), static_cast<std::size_t>(got));
      for (;;) {
        const fcgi_reader::step step = c.reader.read(input);
        if (std::string& replies = c.reader.replies(); !replies.empty()) {
          const std::string_view piece = replies;
          const bool written = write_pieces(c.fd, {&piece, 1});
          replies.clear();
          if (!written) {
            drop(c);
            return surplus;
          }
        }
        if (step == fcgi_reader::step::need_more) break;
        if (step == fcgi_reader::step::close) {
          drop(c);
          return surplus;
        }
        count(c);
        serving.fetch_add(1);
        begin_serving(slot, c.fd);
        const bool written = serve_one(c, b);
        c.reader.request_done();
        count(c);
        surplus = end_serving(slot) || surplus;
        serving.fetch_sub(1);
        if (!written) {
          drop(c);
          return surplus;
        }
        if (!c.reader.keep_connection()) {
          linger(c);
          return surplus;
        }
      }
      count(c);
      if (static_cast<std::size_t>(got) < b.input.size()) break;  // read all there was
    }
    if (stopping.load() && !c.reader.request_begun()) {
      linger(c);
      return surplus;
    }
    arm(c);
    return surplus;
  }

  // Closes c after its answer: the front server's end is read until it closes it.
  void linger(connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.linger_until.store(
        now_ticks() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(linger_for).count());
    arm(c);
  }

  // A lingering connection's event: what came is dropped; its end closes it.
  void read_to_end(connection& c, thread_buffers& b) {
    for (;;) {
      const ssize_t got = ::read(c.fd, b.input.data(), b.input.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        drop(c);
        return;
      }
    }
    arm(c);
  }

  // By the stall watch: lingering connections past their time are shut down, which their
  // next event closes. Under connections_mutex a connection's descriptor is still open.
  void end_lingering(clock_rep now) {
    std::lock_guard lock(connections_mutex);
    for (connection* c : connections) {
      const clock_rep until = c->linger_until.load();
      if (until == 0 || until > now) continue;
      c->linger_until.store(std::numeric_limits<clock_rep>::max());
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }

  void run_thread(thread_slot& slot) {
    const bool surplus = run(slot);
    std::lock_guard lock(slots_mutex);
    if (!surplus) --live;
    slot.ended = true;
    slot_changed.notify_all();
  }

  enum class event_outcome { go_on, end, surplus };

  event_outcome handle(const epoll_event& event, thread_slot& slot, thread_buffers& buffers) {
    if (event.data.ptr == &wake_tag) {
      return threads_end.load() ? event_outcome::end : event_outcome::go_on;
    }
    if (event.data.ptr == &listen_tag) {
      accept_connections();
      return event_outcome::go_on;
    }
    auto& c = *static_cast<connection*>(event.data.ptr);
    int expected = connection::armed;
    if (!c.state.compare_exchange_strong(expected, connection::busy)) {
      return event_outcome::go_on;  // closed by the stop
    }
    if (c.linger_until.load() != 0) {
      read_to_end(c, buffers);
      return event_outcome::go_on;
    }
    return serve_connection(c, slot, buffers) ? event_outcome::surplus : event_outcome::go_on;
  }

  // Under turn_mutex (lock): waits until no thread has slept in epoll_wait for
  // busy_before_more, or the end.
  void wait_for_turn(std::unique_lock<std::mutex>& lock) {
    const auto ticks = [](auto d) {
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    };
    ++parked;
    bool lookout = false;
    clock_rep rest_until = 0;
    while (!threads_end.load()) {
      if (!lookout) {
        if (lookout_awake || none_in_epoll == 0) {
          turn.wait(lock);
          continue;
        }
        lookout = lookout_awake = true;
        rest_until = now_ticks() + ticks(lookout_rest);
      }
      const clock_rep now = now_ticks();
      if (in_epoll == 0 && none_in_epoll != 0 && now - none_in_epoll >= ticks(busy_before_more)) {
        break;
      }
      if (in_epoll != 0 && now >= rest_until) {
        lookout = lookout_awake = false;  // asleep until the last sleeper leaves again
        continue;
      }
      if (in_epoll == 0) rest_until = now + ticks(lookout_rest);
      turn.wait_for(lock, busy_before_more);
    }
    if (lookout) lookout_awake = false;
    --parked;
  }

  // True when the thread ends as one too many (live already counts it out).
  bool run(thread_slot& slot) {
    thread_buffers buffers;
    for (;;) {
      epoll_event event{};
      int n = 0;
      std::unique_lock lock(turn_mutex);
      if (in_epoll >= max_in_epoll) {
        // Enough threads sleep in epoll_wait: take an event already there, else wait.
        lock.unlock();
        n = ::epoll_wait(epoll_fd, &event, 1, 0);
        lock.lock();
        if (n != 1) wait_for_turn(lock);
      }
      if (n != 1) {
        if (threads_end.load()) return false;
        ++in_epoll;
        none_in_epoll = 0;
        lock.unlock();
        n = ::epoll_wait(epoll_fd, &event, 1, -1);
        lock.lock();
        if (--in_epoll == 0) {
          none_in_epoll = now_ticks();
          if (parked > 0 && !lookout_awake) turn.notify_one();
        }
        lock.unlock();
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) continue;
      } else {
        lock.unlock();
      }
      switch (handle(event, slot, buffers)) {
        case event_outcome::go_on:
          break;
        case event_outcome::end:
          return false;
        case event_outcome::surplus:
          return true;
      }
    }
  }
};

fcgi_server::fcgi_server(web_application& app, fcgi_settings settings)
    : impl_(std::make_unique<impl>(app, std::move(settings))) {
  try {
    impl_->open();
  } catch (...) {
    impl_->close_all();
    throw;
  }
}

fcgi_server::~fcgi_server() {
  stop();
}

std::string fcgi_server::address() const {
  return impl_->address;
}
std::uint16_t fcgi_server::port() const {
  return impl_->port;
}

void fcgi_server::start() {
  const unsigned count = impl_->settings.threads == 0 ? 1 : impl_->settings.threads;
  impl& state = *impl_;
  std::lock_guard lock(state.slots_mutex);
  state.settings.threads = count;
  for (unsigned i = 0; i < count; ++i) {
    impl::thread_slot& slot = state.slots.emplace_back();
    slot.thread = std::thread([&state, &slot] { state.run_thread(slot); });
    ++state.live;
  }
  state.stalls.start();
}

void fcgi_server::stop() {
  if (!impl_) return;  // left to threads held at an earlier stop
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl& state = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + state.settings.drain_timeout;
  state.stop_accepting();
  // The requests already begun are answered, for at most drain_timeout; a request still held
  // then (by a hung file read) has its connection closed, and its thread is left to end
  // whenever the module returns.
  while (!state.drained() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.stalls.stop();
  {
    std::lock_guard turn_lock(state.turn_mutex);
    state.threads_end.store(true);
  }
  state.turn.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state.wake_fd, &one, sizeof one);
  std::unique_lock slots_lock(state.slots_mutex);
  const auto all_ended = [&] {
    for (const auto& slot : state.slots) {
      if (!slot.ended) return false;
    }
    return true;
  };
  if (!state.slot_changed.wait_until(slots_lock, deadline, all_ended)) {
    for (auto& slot : state.slots) {
      std::lock_guard fd_lock(slot.fd_mutex);
      if (!slot.ended && slot.serving_fd >= 0) ::shutdown(slot.serving_fd, SHUT_RDWR);
    }
  }
  for (auto& slot : state.slots) {
    if (!slot.thread.joinable()) continue;
    if (slot.ended) {
      slot.thread.join();
    } else {
      slot.thread.detach();
      state.left_to_threads = true;
    }
  }
  slots_lock.unlock();
  if (!state.left_to_threads) {
    state.close_all();
    return;
  }
  // A held thread still uses the epoll set and its connection: they stay open, and so does
  // what the threads point at.
  if (state.own_socket && state.settings.listen.starts_with("unix:")) {
    ::unlink(state.settings.listen.substr(5).c_str());
  }
  held_threads::leave_behind(std::move(impl_));
}

}  // namespace agn
