// The threads every server may leave held in the module (a file read on a hung share) when
// it ends, and the stall watch that finds them while it serves.
//
// A request may be in the module for held_after before its thread counts as held, and the
// stall watch looks every look_interval: each server then moves the held thread's other work
// to another thread, and the share watch (platform/share_watch.h) sets aside or marks what
// waits on a share. A server that ends with threads still held leaves its state here, reachable
// and never destroyed; such a thread comes back, whenever its read returns, to the module, the
// caches and the hooks (the metrics, the logs), so a runner whose server left threads behind
// ends the process with _Exit after the drain and the logs' flush, destroying nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace agn {

namespace held_threads {

inline constexpr std::chrono::milliseconds held_after{50};
inline constexpr std::chrono::milliseconds look_interval{20};

// Keeps a server's state for its held threads, for the rest of the process.
void leave_behind(std::shared_ptr<void> state);

// Whether any server ended with threads still held.
bool any();

// A runner's ending: when a server left threads behind, runs flush (the logs) and ends the
// process with _Exit(code); otherwise returns.
void end_process_if_left(int code, const std::function<void()>& flush);

}  // namespace held_threads

// A thread that runs look every held_threads::look_interval, and the share watch's look
// after it, from start() to stop() (or the destructor).
class stall_watch {
 public:
  explicit stall_watch(std::function<void()> look) : look_(std::move(look)) {}
  ~stall_watch() { stop(); }
  stall_watch(const stall_watch&) = delete;
  stall_watch& operator=(const stall_watch&) = delete;

  void start();
  void stop();

 private:
  std::function<void()> look_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ends_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace agn
