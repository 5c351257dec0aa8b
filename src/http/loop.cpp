#include "http/loop.hpp"

#include <sched.h>

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>

#include "http/threads.hpp"

namespace fcb::http {

namespace net = boost::asio;

EventLoop::EventLoop(std::size_t threads)
    : work_(new net::executor_work_guard<net::io_context::executor_type>(io_.get_executor()),
            [](void* p) { delete static_cast<net::executor_work_guard<net::io_context::executor_type>*>(p); }) {
  if (threads == 0) {
    // The cores this process may run on (taskset, a cgroup's cpuset), not those of the machine: more
    // threads than cores only switch between each other.
    cpu_set_t cpus;
    std::size_t usable = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = static_cast<std::size_t>(CPU_COUNT(&cpus));
    threads = std::clamp<std::size_t>(usable, 1, 8);
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

EventLoop::~EventLoop() {
  Stop();
  for (auto& t : threads_) JoinUnlessSelf(t);
}

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
}

}  // namespace fcb::http
