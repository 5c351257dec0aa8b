#pragma once
// A few threads that run tasks at given times. The tasks may block (a REST call), so a handful of
// threads keeps one slow task from holding up the others that fall due.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace fcb::discord {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Scheduler(std::size_t threads);
  ~Scheduler();  // Stop, then waits for the running tasks
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the task at `when` (at once when that has passed). A task that throws is logged.
  void At(Clock::time_point when, std::function<void()> task);
  // Drops the tasks not yet due and takes no new ones; running tasks go on. Does not wait.
  void Stop();

 private:
  struct Entry {
    Clock::time_point when;
    std::uint64_t order;  // equal times run in the order they were added
    std::function<void()> task;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : order > o.order; }
  };
  void Run();

  std::mutex mutex_;  // guards the three below
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> due_;
  std::uint64_t added_ = 0;
  bool stopped_ = false;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
};

}  // namespace fcb::discord
