// The FastCGI responder's connections: its listening socket and epoll set opened and closed,
// connections accepted, armed, lingering and dropped, and the stop's first step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

#include "hosts/common/listen_address.h"
#include "hosts/common/posix/listen_socket.h"
#include "hosts/fcgi/fcgi_sockets.h"
#include "hosts/fcgi/fcgi_state.h"

namespace agn::fcgi_serving {

namespace {

// How long a connection closed after its answer is read to its end, so that records still
// coming from the front server (the rest of a body) do not make the close a reset that would
// lose the answer.
constexpr std::chrono::milliseconds linger_for{2000};
// Connections accepted for one wake-up of the listening socket, before it is armed again.
constexpr int accepts_per_wake = 64;

}  // namespace

// A throw leaves what was opened so far in the members; the fcgi_server constructor then calls
// close_all() and throws on.
void server_state::open() {
  if (settings.listen.empty()) {
    if (!is_listening_socket(listen_socket_fileno)) {
      throw std::runtime_error("no --listen given and standard input is not a listening socket");
    }
    // The socket belongs to whoever started the process, so own_socket is cleared and close_all()
    // neither closes nor unlinks it.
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
    // The bound address is asked of the socket itself, so that after a request for port 0 the port
    // the system picked is the one reported.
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
  // Asked for every kind of socket, since an inherited one may be TCP or Unix. Only TCP gets the
  // peer check and TCP_NODELAY in accept_connections().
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
  // One-shot: a single thread gets the event, and the socket stays quiet until
  // accept_connections() arms it again.
  listen_event.events = EPOLLIN | EPOLLONESHOT;
  // The addresses of listen_tag and wake_tag stand where other events carry a connection pointer;
  // handle() compares them first.
  listen_event.data.ptr = &listen_tag;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;  // level-triggered: once written, every thread sees it
  wake_event.data.ptr = &wake_tag;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listen_event) != 0 ||
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
    throw system_failure("epoll_ctl");
  }
}

void server_state::read_web_server_addresses() {
  const char* listed = std::getenv("FCGI_WEB_SERVER_ADDRS");
  if (listed == nullptr) return;
  std::string_view rest = listed;
  while (!rest.empty()) {
    // Without a further comma, npos is cut to the size and the last entry takes the rest. The step
    // past the comma is capped too, since remove_prefix() must not go beyond the end.
    const std::size_t comma = std::min(rest.find(','), rest.size());
    std::string_view one = rest.substr(0, comma);
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) web_servers.emplace_back(one);
  }
}

// No thread may still use the state: stop() comes here only when each thread was joined.
// Connections are deleted directly, because drop() would erase from the set being walked.
void server_state::close_all() {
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

// Closes connections without a request and leaves the others to finish. Clearing accepting under
// the mutex settles the race with accept_connections(): a new connection is either in the set
// before this walk or is closed there.
void server_state::stop_accepting() {
  stopping.store(true);
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  std::lock_guard lock(connections_mutex);
  accepting = false;
  for (connection* c : connections) {
    // Only an armed connection is taken. A busy one is left to the thread that holds it, which
    // looks at stopping before it arms it again.
    int expected = connection::armed;
    if (!c->state.compare_exchange_strong(expected, connection::busy)) continue;
    if (!c->reader.request_begun()) {
      // The object stays in the set until close_all(), so a thread that already fetched an event
      // for it still has a valid pointer, and its exchange in handle() fails.
      c->state.store(connection::closing);
      ::shutdown(c->fd, SHUT_RDWR);
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    } else {
      arm(*c);  // an event that came while the stop held it is seen again
    }
  }
}

// The state must be armed before epoll_ctl(): another thread may get the event at once, and
// handle() turns away a connection that is not armed. For the same reason the caller must not
// touch c afterwards, as it may already be deleted.
void server_state::arm(connection& c) {
  c.state.store(connection::armed, std::memory_order_release);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &c;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
}

// The caller must hold c as busy, and c is gone afterwards. It leaves the set under the mutex
// before it is deleted, so the walks in stop_accepting() and end_lingering() never meet a freed
// connection.
void server_state::drop(connection& c) {
  if (c.counted) open_requests.fetch_sub(1);
  {
    std::lock_guard lock(connections_mutex);
    connections.erase(&c);
  }
  ::close(c.fd);  // leaves the epoll set with it
  delete &c;
}

// Addresses are compared as text, so an entry matches only when it is written the way peer_text()
// writes it.
bool server_state::allowed(const sockaddr_storage& peer) const {
  if (web_servers.empty()) return true;
  return std::find(web_servers.begin(), web_servers.end(), peer_text(peer)) != web_servers.end();
}

void server_state::accept_connections() {
  bool failed = false;
  for (int i = 0; i < accepts_per_wake; ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that gave up while queued, says nothing about the
      // connections behind it.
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
      // Inserted before the descriptor joins the epoll set: from then on another thread may serve
      // and drop the connection, which erases it here.
      connections.insert(c);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = c;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
  if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (stopping.load()) return;
  // Arming reports connections that are still queued, so those beyond accepts_per_wake come with
  // the next event.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &listen_tag;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &event);
}

// Only the sending side is shut, so the front server sees the answer and then its end.
// linger_until is set before arm(), because the thread that gets the next event chooses
// read_to_end() by it.
void server_state::linger(connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.linger_until.store(
      now_ticks() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(linger_for).count());
  arm(c);
}

// What arrives is thrown away. End of stream or an error drops c, and a socket that is merely
// empty is armed for more.
void server_state::read_to_end(connection& c, thread_buffers& b) {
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

// Shutting both sides raises an event, and the thread that takes it drops the connection in
// read_to_end(). It is not deleted here, since a thread may be holding it.
void server_state::end_lingering(clock_rep now) {
  std::lock_guard lock(connections_mutex);
  for (connection* c : connections) {
    const clock_rep until = c->linger_until.load();
    // Zero means the connection does not linger.
    if (until == 0 || until > now) continue;
    // The largest value keeps the connection lingering for handle() but never due again, so it is
    // shut down once.
    c->linger_until.store(std::numeric_limits<clock_rep>::max());
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

}  // namespace agn::fcgi_serving
