/*
 * Moves a worker's context from a leader held in the module to a spare thread. hand_over claims
 * the leader's slot by compare-and-exchange, then queues the lead_point; serve_thread takes it
 * from the queue, publishes its own slot as the lead and runs the context. The mutex guards the
 * queue and the plain counts, while the slot's time and the lead are atomics.
 */
#include "hosts/http/thread_handover.h"

#include <string>
#include <system_error>
#include <thread>

namespace agn::http_serving {

void serve_thread(std::shared_ptr<thread_control> control, lead_point* w) {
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
      // Queued handoffs win over closing: a spare ends only once the queue is empty.
      if (control->handoffs.empty()) return;
      w = control->handoffs.back();
      control->handoffs.pop_back();
    }
    // A former leader comes back here with the flag still true; left so, it would skip the loop
    // and lower held a second time.
    this_thread_handed_over = false;
    w->lead.store(this_thread_slot, std::memory_order_release);
    // One handler per turn, so that the flag and finished are looked at between handlers.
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

bool hand_over(const std::shared_ptr<thread_control>& threads, lead_point& w,
               const std::function<void(std::string_view)>& on_stall) {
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
    // Spares already matched by queued handoffs do not count: with one spare and one handoff
    // waiting, another thread is started.
    if (threads->spares <= threads->handoffs.size()) {
      try {
        std::thread(serve_thread, threads, nullptr).detach();
      } catch (const std::system_error&) {
        return false;  // tried again at the next look
      }
    }
  }
  clock::rep expected = since;
  // Fails when the slot no longer holds the time read above; the worker then stays with its
  // leader, and a thread started for it waits as a spare.
  if (!slot->module_since.compare_exchange_strong(expected, lead_slot::handed_over,
                                                  std::memory_order_acq_rel)) {
    return true;  // it left the module meanwhile
  }
  threads->handovers.fetch_add(1, std::memory_order_relaxed);
  std::size_t held_now = 0;
  {
    std::lock_guard lock(threads->mutex);
    held_now = ++threads->held;
    threads->handoffs.push_back(&w);
    threads->changed.notify_all();
  }
  if (on_stall) {
    try {
      on_stall("a request has been in the module for over " +
               std::to_string(handover_after.count()) +
               " ms (a hung file read?): its thread's other connections go on on "
               "another thread; requests held now: " +
               std::to_string(held_now));
    } catch (...) {
    }
  }
  return true;
}

}  // namespace agn::http_serving
