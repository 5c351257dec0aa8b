#pragma once
// The client on a loop of the test binary's own behind blocking calls, so that each case reads as a
// request and its answer; calls from several threads still run side by side on the loop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "runtime/loop.hpp"

namespace fcb::http {

class TestClient {
 public:
  explicit TestClient(ClientOptions options) : async_(Loop().context(), std::move(options)) {}
  std::expected<Response, Error> Do(const Request& request) {
    return boost::asio::co_spawn(Loop().context(), async_.Do(request), boost::asio::use_future).get();
  }

 private:
  static runtime::EventLoop& Loop() {
    static runtime::EventLoop loop(2);
    return loop;
  }
  AsyncClient async_;
};

}  // namespace fcb::http
