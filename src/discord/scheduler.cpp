#include "discord/scheduler.hpp"

#include <exception>
#include <string>

#include "log/log.hpp"
#include "discord/threads.hpp"

namespace fcb::discord {

Scheduler::Scheduler(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

Scheduler::~Scheduler() {
  Stop();
  for (auto& t : threads_) JoinUnlessSelf(t);
}

void Scheduler::At(Clock::time_point when, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    due_.push(Entry{when, added_++, std::move(task)});
  }
  // Every idle thread re-reads the earliest time: the new task may come before the one it waits for.
  wake_.notify_all();
}

void Scheduler::Stop() {
  decltype(due_) dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(due_);
  }
  wake_.notify_all();
}

void Scheduler::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return;
        if (due_.empty()) {
          wake_.wait(lock);
        } else if (due_.top().when <= Clock::now()) {
          break;
        } else {
          // A copy: the queue may reallocate while the lock is released.
          const auto when = due_.top().when;
          wake_.wait_until(lock, when);
        }
      }
      task = std::move(const_cast<Entry&>(due_.top()).task);
      due_.pop();
    }
    try {
      task();
    } catch (const std::exception& e) {
      fcb::log::Print(std::string("scheduled task failed: ") + e.what());
    } catch (...) {
      fcb::log::Print("scheduled task failed with an unknown exception");
    }
  }
}

}  // namespace fcb::discord
