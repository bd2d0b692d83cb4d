// The FastCGI responder's serving threads (their turns at epoll_wait, a request served, a
// held thread replaced) and its lifecycle.
#include "hosts/fcgi/fcgi_server.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "hosts/common/cgi_mapping.h"
#include "hosts/common/held_threads.h"
#include "hosts/fcgi/fcgi_records.h"
#include "hosts/fcgi/fcgi_sockets.h"
#include "hosts/fcgi/fcgi_state.h"

namespace agn {

namespace fcgi_serving {

using held_threads::held_after;

// Notes what this thread is busy with: the descriptor lets stop() shut down a connection that
// takes too long, and the time lets look_for_stalls() find a request that does.
void server_state::begin_serving(thread_slot& slot, int fd) {
  {
    std::lock_guard lock(slot.fd_mutex);
    slot.serving_fd = fd;
  }
  slot.serving_since.store(now_ticks(), std::memory_order_relaxed);
}

// True when the thread should end because a replacement has taken its place. With 4 threads
// configured and one held and replaced, live is 5 and held 1; on its return held is 0, 5 exceeds
// 4, and live goes back to 4.
bool server_state::end_serving(thread_slot& slot) {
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
  // Counted off under the same lock as the test, so that two threads returning together do not
  // both leave for one surplus. run_thread() does not subtract it again.
  --live;
  return true;
}

// The caller holds slots_mutex. That also lets live be raised after the thread has started,
// because run_thread() needs the mutex before it touches the count. When no thread can be started,
// the slot is taken back and serving goes on with those there are.
bool server_state::add_thread() {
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

void server_state::look_for_stalls() {
  std::lock_guard lock(slots_mutex);
  end_lingering(now_ticks());
  const clock_rep limit =
      now_ticks() -
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(held_after).count();
  for (thread_slot& slot : slots) {
    if (slot.ended) {
      // ended is set under slots_mutex, which is held here, so the thread has nothing left to do
      // but return and the join is short.
      if (slot.thread.joinable()) slot.thread.join();
      continue;
    }
    clock_rep since = slot.serving_since.load(std::memory_order_relaxed);
    if (since == 0 || since == thread_slot::held_mark || since > limit) continue;
    // The exchange fails when the request ended after the load above, so a thread is marked held
    // only for the request that was measured.
    if (!slot.serving_since.compare_exchange_strong(since, thread_slot::held_mark)) continue;
    ++held;
    // With 4 threads configured, all live and one now held, 3 are left and a fourth is added.
    if (live - held < settings.threads) add_thread();
  }
}

// The buffers depend on one another: b.variables points into b.parameters, and the pieces point
// into b.bytes and the record headers. None may change before write_pieces() returns.
bool server_state::serve_one(connection& c, thread_buffers& b) {
  const auto started = std::chrono::steady_clock::now();
  parameters_as_variables(c.reader.parameters(), b.parameters, b.variables);
  cgi_request(b.data, b.variables.data());
  app.handle(b.data, b.answer);
  write_cgi_answer_bytes(b.bytes, b.answer, !cgi_answer_without_body(b.data.method));
  b.records.build(c.reader.request_id(), b.bytes);
  const bool written = write_pieces(c.fd, b.records.pieces);
  if (settings.on_answer) settings.on_answer(b.answer, std::chrono::steady_clock::now() - started);
  return written;
}

// c.counted remembers whether this connection is in open_requests, so a repeated call changes
// nothing and drop() knows whether to subtract.
void server_state::count(connection& c) {
  const bool open = c.reader.request_begun();
  if (open == c.counted) return;
  c.counted = open;
  if (open) {
    open_requests.fetch_add(1);
  } else {
    open_requests.fetch_sub(1);
  }
}

// The caller has set c to busy. Each way out drops c, lets it linger or arms it, after which c
// must not be touched. A surplus thread finishes with its connection first and reports it only on
// return.
bool server_state::serve_connection(connection& c, thread_slot& slot, thread_buffers& b) {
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
      // Replies go out before the step is looked at, so that a refusal reaches the front server
      // before the connection is closed.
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
      // end_serving() stands on the left so that it runs for each request, even when an earlier
      // one already made the thread surplus.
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
    // A request whose parameters are only partly read counts as open from here on.
    count(c);
    // A short read means the socket was emptied, which saves a read that would only say EAGAIN.
    // Bytes that come later raise an event once c is armed.
    if (static_cast<std::size_t>(got) < b.input.size()) break;  // read all there was
  }
  if (stopping.load() && !c.reader.request_begun()) {
    linger(c);
    return surplus;
  }
  arm(c);
  return surplus;
}

// A surplus thread was already taken off live in end_serving(). ended is set under the lock
// because others join the thread on the strength of it.
void server_state::run_thread(thread_slot& slot) {
  const bool surplus = run(slot);
  std::lock_guard lock(slots_mutex);
  if (!surplus) --live;
  slot.ended = true;
  slot_changed.notify_all();
}

server_state::event_outcome server_state::handle(const epoll_event& event, thread_slot& slot,
                                                 thread_buffers& buffers) {
  // wake_fd is never read, so its event stays up and each thread in turn finds it.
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

// Holds a thread back until epoll_wait has been without a sleeper for busy_before_more; a thread
// that finishes a short request is back there sooner. One parked thread at a time is the lookout
// and checks at that interval, while the others sleep on turn without a timeout. turn_mutex is
// held on entry and on return.
void server_state::wait_for_turn(std::unique_lock<std::mutex>& lock) {
  const auto ticks = [](auto d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  };
  ++parked;
  bool lookout = false;
  clock_rep rest_until = 0;
  while (!threads_end.load()) {
    if (!lookout) {
      // A zero none_in_epoll means that no time without a sleeper is running, so there is nothing
      // to watch.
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
    // The lookout's rest is put off for as long as it finds nobody in epoll_wait.
    if (in_epoll == 0) rest_until = now + ticks(lookout_rest);
    turn.wait_for(lock, busy_before_more);
  }
  if (lookout) lookout_awake = false;
  --parked;
}

// Gives true when the thread ends as surplus, false when serving ends or epoll_wait fails.
bool server_state::run(thread_slot& slot) {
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
      // The mutex is released for this sleep, which has no time limit; the counts were updated
      // before and are corrected after it.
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

}  // namespace fcgi_serving

using fcgi_serving::server_state;

fcgi_server::fcgi_server(web_application& app, fcgi_settings settings)
    : impl_(std::make_unique<server_state>(app, std::move(settings))) {
  try {
    impl_->open();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptors are
    // closed here.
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
  server_state& state = *impl_;
  // Held over the whole loop, so a thread that ends at once waits in run_thread() until live has
  // counted it.
  std::lock_guard lock(state.slots_mutex);
  // The count is written back because end_serving() and look_for_stalls() compare against it; 0
  // becomes 1.
  state.settings.threads = count;
  for (unsigned i = 0; i < count; ++i) {
    server_state::thread_slot& slot = state.slots.emplace_back();
    slot.thread = std::thread([&state, &slot] { state.run_thread(slot); });
    ++state.live;
  }
  state.stalls.start();
}

void fcgi_server::stop() {
  // leave_behind() took the state then, so a later call, the destructor's included, has nothing to
  // do.
  if (!impl_) return;  // left to threads held at an earlier stop
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  server_state& state = *impl_;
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
    // Set under turn_mutex, or a thread that had just tested threads_end but was not yet waiting
    // on turn would miss the notification and sleep on.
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
  // The wait releases slots_mutex, which the ending threads need to set ended. It shares the
  // deadline with the drain above, so a slow drain leaves less time here.
  if (!state.slot_changed.wait_until(slots_lock, deadline, all_ended)) {
    for (auto& slot : state.slots) {
      // end_serving() clears serving_fd under this mutex before the connection can be closed, so
      // the number cannot meanwhile have passed to another socket.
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
  // The state outlives this object for the detached threads, which go on using it.
  held_threads::leave_behind(std::move(impl_));
}

}  // namespace agn
