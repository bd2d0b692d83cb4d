// What the FastCGI responder's threads share: the listening socket, the epoll set, the
// connections, the serving threads and their turns at epoll_wait (fcgi_server.h says how they
// serve). The connections' part is in fcgi_connections.cpp, the threads' in fcgi_server.cpp.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hosts/common/held_threads.h"
#include "hosts/fcgi/fcgi_records.h"
#include "hosts/fcgi/fcgi_settings.h"
#include "shell/application.h"

namespace agn::fcgi_serving {

using clock_rep = std::chrono::steady_clock::rep;

// What one read takes from a connection: a whole request of a front server, as a rule.
constexpr std::size_t read_size = 16 * 1024;

struct server_state {
  server_state(web_application& a, fcgi_settings s) : app(a), settings(std::move(s)) {}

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

  void begin_serving(thread_slot& slot, int fd);
  // True when this thread is one too many now and should end.
  bool end_serving(thread_slot& slot);

  // Starts a thread on a new slot; under slots_mutex. False when none could be started.
  bool add_thread();

  // At each look of the stall watch: a thread serving one request for held_after or longer
  // counts as held, and a new thread takes its place; ended surplus threads are joined.
  void look_for_stalls();

  void open();

  void read_web_server_addresses();

  void close_all();

  // The stop's first step: no new connection, those without a request begun closed; those with one
  // stay armed for the rest of it.
  void stop_accepting();

  bool drained() const { return open_requests.load() == 0 && serving.load() == 0; }

  void arm(connection& c);

  // Only by the thread that owns c (or at the end, when no thread is left).
  void drop(connection& c);

  bool allowed(const sockaddr_storage& peer) const;

  void accept_connections();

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
  bool serve_one(connection& c, thread_buffers& b);

  void count(connection& c);

  // Reads what came on c (owned by this thread), serves what is complete, then arms c again
  // or closes it. True when this thread is one too many now and should end.
  bool serve_connection(connection& c, thread_slot& slot, thread_buffers& b);

  // Closes c after its answer: the front server's end is read until it closes it.
  void linger(connection& c);

  // A lingering connection's event: what came is dropped; its end closes it.
  void read_to_end(connection& c, thread_buffers& b);

  // By the stall watch: lingering connections past their time are shut down, which their
  // next event closes. Under connections_mutex a connection's descriptor is still open.
  void end_lingering(clock_rep now);

  void run_thread(thread_slot& slot);

  enum class event_outcome { go_on, end, surplus };

  event_outcome handle(const epoll_event& event, thread_slot& slot, thread_buffers& buffers);

  // Under turn_mutex (lock): waits until no thread has slept in epoll_wait for
  // busy_before_more, or the end.
  void wait_for_turn(std::unique_lock<std::mutex>& lock);

  // True when the thread ends as one too many (live already counts it out).
  bool run(thread_slot& slot);
};

}  // namespace agn::fcgi_serving
