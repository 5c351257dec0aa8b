/*
 * Runs posted tasks on a fixed set of threads that share one queue and one stop flag, both guarded
 * by the same mutex.
 */
#include "discord/worker_pool.hpp"

#include <exception>

#include "log/log.hpp"
#include "discord/threads.hpp"

namespace fcb::discord {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& t : threads_) JoinUnlessSelf(t);
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::Stop() {
  // Declared outside the lock, so discarded tasks are destroyed after the mutex is released: a
  // capture whose destructor calls Post would otherwise deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      // Tested before the queue is touched: Stop leaves it empty, and front() on an empty deque is
      // undefined.
      if (stopped_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      fcb::log::Print(std::string("event handler failed: ") + e.what());
    } catch (...) {
      fcb::log::Print("event handler failed with an unknown exception");
    }
  }
}

}  // namespace fcb::discord
