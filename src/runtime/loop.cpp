#include "runtime/loop.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/executor_work_guard.hpp>

#include "runtime/threads.hpp"

namespace fcb::runtime {

namespace net = boost::asio;

EventLoop::EventLoop(std::size_t threads)
    : work_(new net::executor_work_guard<net::io_context::executor_type>(io_.get_executor()),
            [](void* p) { delete static_cast<net::executor_work_guard<net::io_context::executor_type>*>(p); }) {
  threads = std::max<std::size_t>(threads, 1);
  // OpenSSL's per-thread state (error queue, random generators) is freed as each thread ends, unless
  // its own clean-up at exit has already run: started here, that clean-up is registered before a
  // loop held in a static, and so runs after it.
  OPENSSL_init_ssl(0, nullptr);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

EventLoop::~EventLoop() {
  // What was started finishes first (connections closing, coroutines returning), so that nothing
  // is left suspended: a coroutine frame dropped by a stopped loop is never freed. Bounded, since a
  // client left open keeps its reads pending for ever.
  work_.reset();
  const bool on_loop = std::any_of(threads_.begin(), threads_.end(), [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  for (int i = 0; i < 2000 && !on_loop && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Stop();
  for (auto& t : threads_) JoinUnlessSelf(t);
}

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
}

}  // namespace fcb::runtime
