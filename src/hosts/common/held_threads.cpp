#include "hosts/common/held_threads.h"

#include <cstdlib>
#include <vector>

#include "platform/share_watch.h"

namespace agn {

namespace held_threads {
namespace {

struct left_states {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> states;  // under mutex
};

// Never destroyed: the held threads may come back at any time, the process's end included.
left_states& left() {
  static left_states* const l = new left_states;
  return *l;
}

}  // namespace

void leave_behind(std::shared_ptr<void> state) {
  left_states& l = left();
  std::lock_guard lock(l.mutex);
  l.states.push_back(std::move(state));
}

bool any() {
  left_states& l = left();
  std::lock_guard lock(l.mutex);
  return !l.states.empty();
}

void end_process_if_left(int code, const std::function<void()>& flush) {
  if (!any()) return;
  flush();
  std::_Exit(code);
}

}  // namespace held_threads

void stall_watch::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || ends_) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!ends_) {
      changed_.wait_for(lock, held_threads::look_interval);
      if (ends_) break;
      lock.unlock();
      look_();
      share_watch::look();
      lock.lock();
    }
  });
}

void stall_watch::stop() {
  std::unique_lock lock(mutex_);
  ends_ = true;
  changed_.notify_all();
  std::thread t = std::move(thread_);
  lock.unlock();
  if (t.joinable()) t.join();
}

}  // namespace agn
