#pragma once
// Joining a thread that may be the caller itself: a handler can close the client that runs it. Here,
// in the lowest layer with threads of its own, so that every layer above uses the one helper.

#include <thread>

namespace fcb::runtime {

// Joins, unless `t` is the calling thread, which is detached instead (it ends on its own return).
inline void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

}  // namespace fcb::runtime
