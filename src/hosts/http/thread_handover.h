// The hand-over between the HTTP server's threads: a worker's context is run by one leading
// thread at a time, and a leader whose request stays in the module past handover_after hands
// the context over to a spare thread (http_server.h says why).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "hosts/common/held_threads.h"

namespace agn::http_serving {

using clock = std::chrono::steady_clock;

// How long a request may be inside the module before its thread's other connections move to
// another thread (the stall watch looks every held_threads::look_interval).
constexpr std::chrono::milliseconds handover_after = held_threads::held_after;

// What the stall watch sees of a serving thread: when it entered the module (steady clock
// ticks); 0: it is not in the module; handed_over: it was, too long, and another thread leads
// its worker now. One per thread, so that the next leader's requests cannot overwrite it.
// A cache line each: every request writes its thread's slot twice, and slots side by side
// would have every serving core write to one line.
struct alignas(64) lead_slot {
  static constexpr clock::rep handed_over = -1;
  std::atomic<clock::rep> module_since{0};
};

// What a thread leads: a worker's context, and whose slot leads it.
struct lead_point {
  explicit lead_point(boost::asio::io_context& context) : ioc(context) {}
  boost::asio::io_context& ioc;
  // The slot of the thread that leads it.
  std::atomic<lead_slot*> lead{nullptr};
  // The drain's time is up: what is left is closed and the leader ends, even while a request
  // is still held in the module on a thread that handed the worker over.
  bool finished = false;
};

// The threads that run the workers' contexts. Each worker's context is run by one leading
// thread at a time; a leader whose request stays in the module past handover_after hands the
// context over to a spare thread and, once the module returns, posts the rest of that request
// back and becomes a spare itself. The threads are detached and share this block, so that a
// thread still held by a hung file read at the end touches nothing that has gone.
struct thread_control {
  std::mutex mutex;
  std::deque<lead_slot> slots;  // one per thread ever started; never moved
  std::condition_variable changed;
  std::vector<lead_point*> handoffs;  // workers waiting for a spare to lead them
  std::size_t spares = 0;             // threads waiting for a handoff
  std::size_t workers_running = 0;
  std::size_t held = 0;                     // threads still inside a context they handed over
  bool closing = false;                     // the spares end
  std::atomic<std::uint64_t> handovers{0};  // since the start
};

// Set on a thread whose worker was handed over while it was in the module.
inline thread_local bool this_thread_handed_over = false;
inline thread_local lead_slot* this_thread_slot = nullptr;

// Around the module's work on the leading thread. leave_module is false when the worker was
// handed over meanwhile: this thread no longer leads it and must post what is left.
inline void enter_module() {
  this_thread_slot->module_since.store(clock::now().time_since_epoch().count(),
                                       std::memory_order_relaxed);
}
inline bool leave_module() {
  if (this_thread_slot->module_since.exchange(0, std::memory_order_acq_rel) !=
      lead_slot::handed_over) {
    return true;
  }
  this_thread_handed_over = true;
  return false;
}

// A serving thread: leads its worker (none: starts as a spare) until the worker ends or is
// handed over, then waits as a spare for a worker to lead.
void serve_thread(std::shared_ptr<thread_control> control, lead_point* w);

// Gives w a spare thread to lead it, when its leader is still in the module that it entered
// handover_after ago or earlier, and tells on_stall (when set). A spare is made ready first,
// so that a worker is never handed over without one; false when none could be started.
bool hand_over(const std::shared_ptr<thread_control>& threads, lead_point& w,
               const std::function<void(std::string_view)>& on_stall);

}  // namespace agn::http_serving
