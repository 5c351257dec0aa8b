#pragma once
// The process's event loop: one io_context and the threads that run it. `main` owns it and hands
// its context to every client; everything that waits on the network waits here, holding no thread.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace fcb::runtime {

class EventLoop {
 public:
  // One thread by default: measured against 2, 4 and 8 in far bursts, one costs the least CPU per
  // answer pinned or not, with the same first-response times (bench/README.md). More threads only
  // contend on the strands and the pool's queue.
  explicit EventLoop(std::size_t threads = 1);
  // Lets what runs finish, for two seconds at the most, then Stop and joins (a loop thread that
  // destroys it detaches itself).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return io_; }
  std::size_t threads() const { return threads_.size(); }
  // Ends the loop: pending work is dropped, running handlers finish.
  void Stop();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<void, void (*)(void*)> work_;
  std::vector<std::thread> threads_;
};

}  // namespace fcb::runtime
