#include "hosts/fcgi/fcgi_server.h"

#include <arpa/inet.h>
#include <fastcgi.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "hosts/cgi/cgi_mapping.h"
#include "hosts/common/listen_address.h"
#include "hosts/common/posix/listen_socket.h"

namespace agn {

namespace {

using clock_rep = std::chrono::steady_clock::rep;

// How long a request may be in the module before its thread counts as held and another
// thread takes its place, and how often that is looked at.
constexpr std::chrono::milliseconds held_after{50};
constexpr std::chrono::milliseconds stall_look_interval{20};

std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// libfcgi keeps process-wide state (its signal handlers, FCGI_WEB_SERVER_ADDRS); set it up once.
void init_libfcgi() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (FCGX_Init() != 0) throw std::runtime_error("libfcgi could not be initialised");
  });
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

}  // namespace

struct fcgi_server::impl {
  web_application& app;
  fcgi_settings settings;
  int listen_fd = -1;
  bool own_socket = true;
  std::string address;
  std::uint16_t port = 0;
  int stop_pipe[2] = {-1, -1};
  std::mutex stop_mutex;
  bool stopped = false;
  bool listens_on_tcp = false;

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
  std::thread stall_watch;
  bool stall_watch_ends = false;  // under slots_mutex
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
      auto connections = std::make_shared<waiter>(listen_fd, stop_pipe[0]);
      thread_slot& slot = slots.emplace_back();
      try {
        slot.thread = std::thread([this, connections, &slot] { run_thread(*connections, slot); });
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

  // Every stall_look_interval: a thread serving one request for held_after or longer counts
  // as held, and a new thread takes its place; ended surplus threads are joined.
  void watch_stalls() {
    std::unique_lock lock(slots_mutex);
    while (!stall_watch_ends) {
      slot_changed.wait_for(lock, stall_look_interval);
      if (stall_watch_ends) break;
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
  }

  impl(web_application& a, fcgi_settings s) : app(a), settings(std::move(s)) {}

  void open() {
    init_libfcgi();
    if (settings.listen.empty()) {
      if (!is_listening_socket(FCGI_LISTENSOCK_FILENO)) {
        throw std::runtime_error("no --listen given and standard input is not a listening socket");
      }
      listen_fd = FCGI_LISTENSOCK_FILENO;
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
    // Non-blocking: a thread woken for a connection that another thread took gets
    // EAGAIN from accept() and waits again, instead of blocking where stop() cannot reach it.
    const int flags = ::fcntl(listen_fd, F_GETFL);
    ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw system_failure("pipe");
  }

  void close_all() {
    if (own_socket && listen_fd >= 0) ::close(listen_fd);
    if (own_socket && settings.listen.starts_with("unix:")) {
      ::unlink(settings.listen.substr(5).c_str());
    }
    for (int& fd : stop_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    listen_fd = -1;
  }

  // A thread's wait for a connection or the stop: an epoll set of its own holding the
  // listening socket as exclusive (a connection wakes one waiting thread, not all of them)
  // and the stop pipe (which wakes every thread).
  class waiter {
   public:
    waiter(int listen_fd, int stop_fd) : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
      if (epoll_fd_ < 0) throw system_failure("epoll_create1");
      epoll_event listen_event{};
      listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
      listen_event.data.fd = listen_fd;
      epoll_event stop_event{};
      stop_event.events = EPOLLIN;
      stop_event.data.fd = stop_fd;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd, &listen_event) != 0 ||
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd, &stop_event) != 0) {
        const auto failure = system_failure("epoll_ctl");
        ::close(epoll_fd_);
        throw failure;
      }
      stop_fd_ = stop_fd;
    }
    ~waiter() { ::close(epoll_fd_); }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    // True when a connection may be there, false at the stop.
    bool wait() const {
      for (;;) {
        epoll_event events[2];
        const int n = ::epoll_wait(epoll_fd_, events, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bool connection = false;
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == stop_fd_) return false;
          if ((events[i].events & EPOLLIN) != 0) connection = true;
          if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) return false;
        }
        if (connection) return true;
      }
    }

   private:
    int epoll_fd_;
    int stop_fd_ = -1;
  };

  void serve_one(FCGX_Request& request) {
    const auto started = std::chrono::steady_clock::now();
    const request_data data = cgi_request(request.envp);
    const http_answer answer = app.handle(data);
    const std::string bytes = cgi_answer_bytes(answer, !cgi_answer_without_body(data.method));
    FCGX_PutStr(bytes.data(), static_cast<int>(bytes.size()), request.out);
    if (settings.on_answer) settings.on_answer(answer, std::chrono::steady_clock::now() - started);
  }

  enum class kept_state { request, idle, stop };

  // Waits on a connection the front server kept (FCGI_KEEP_CONN) for its next request, at
  // most keep_idle, so that idle kept connections cannot hold every thread for long.
  kept_state wait_on_kept(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(fds, 2, static_cast<int>(settings.keep_idle.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return kept_state::stop;
      if (rc == 0) return kept_state::idle;
      return kept_state::request;  // data, or the front server's close, which Accept reads
    }
  }

  void run_thread(const waiter& connections, thread_slot& slot) {
    const bool surplus = run(connections, slot);
    std::lock_guard lock(slots_mutex);
    if (!surplus) --live;
    slot.ended = true;
    slot_changed.notify_all();
  }

  // True when the thread ends as one too many (live already counts it out).
  bool run(const waiter& connections, thread_slot& slot) {
    FCGX_Request request;
    if (FCGX_InitRequest(&request, listen_fd, 0) != 0) return false;
    for (;;) {
      // libfcgi leaves ipcFd open after an answer when the front server asked to keep the
      // connection; the next FCGX_Accept_r then reads that connection's next request.
      const bool fresh = request.ipcFd < 0;
      if (!fresh) {
        const kept_state state = wait_on_kept(request.ipcFd);
        if (state != kept_state::request) {
          FCGX_Free(&request, 1);
          if (state == kept_state::stop) break;
          continue;
        }
      } else if (!connections.wait()) {
        break;
      }
      if (const int rc = FCGX_Accept_r(&request); rc < 0) {
        // EAGAIN: another thread took the connection. Anything else (out of descriptors):
        // give the system a moment rather than spin.
        if (rc != -EAGAIN && rc != -EWOULDBLOCK) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      if (fresh && listens_on_tcp) {
        // An answer is written in pieces and then flushed: the last piece goes at once, not
        // after the front server's delayed acknowledgement of the one before.
        const int on = 1;
        ::setsockopt(request.ipcFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      begin_serving(slot, request.ipcFd);
      serve_one(request);
      const bool surplus = end_serving(slot);
      FCGX_Finish_r(&request);
      if (surplus) {
        FCGX_Free(&request, 1);
        return true;
      }
    }
    FCGX_Free(&request, 1);
    return false;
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
    // Made here so that a failure is thrown to the caller rather than inside a thread.
    auto connections = std::make_shared<impl::waiter>(state.listen_fd, state.stop_pipe[0]);
    impl::thread_slot& slot = state.slots.emplace_back();
    slot.thread =
        std::thread([&state, connections, &slot] { state.run_thread(*connections, slot); });
    ++state.live;
  }
  state.stall_watch = std::thread([&state] { state.watch_stalls(); });
}

void fcgi_server::stop() {
  if (!impl_) return;  // left to threads held at an earlier stop
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->stop_pipe[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(impl_->stop_pipe[1], &byte, 1);
  }
  // The requests already accepted are answered, for at most drain_timeout; a request still
  // held then (by a hung file read) has its connection closed, and its thread is left to end
  // whenever the module returns.
  impl& state = *impl_;
  std::unique_lock slots_lock(state.slots_mutex);
  state.stall_watch_ends = true;
  state.slot_changed.notify_all();
  slots_lock.unlock();
  if (state.stall_watch.joinable()) state.stall_watch.join();
  slots_lock.lock();
  const auto all_ended = [&] {
    for (const auto& slot : state.slots) {
      if (!slot.ended) return false;
    }
    return true;
  };
  if (!state.slot_changed.wait_for(slots_lock, state.settings.drain_timeout, all_ended)) {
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
  // A held thread still uses the socket and the stop pipe: they stay open, and so does what
  // the threads point at.
  if (state.own_socket && state.settings.listen.starts_with("unix:")) {
    ::unlink(state.settings.listen.substr(5).c_str());
  }
  static std::mutex left_mutex;
  static std::vector<std::unique_ptr<impl>> left;  // reachable, on purpose
  std::lock_guard left_lock(left_mutex);
  left.push_back(std::move(impl_));
}

}  // namespace agn
