#include "log/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace fcb::log {
namespace {

// Far more than any burst the bot logs (a line or two per failed command), so that only a stall
// loses lines, and little memory beside the bot's: 2 MiB of text is some 15,000 typical lines.
constexpr std::size_t kMaxLines = 8192;
constexpr std::size_t kMaxBytes = 2 << 20;
// How long Fatal and a normal exit wait for standard error to take what is queued.
constexpr std::chrono::seconds kExitWait{3};

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken stderr.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatLine(local, message);
}

// The queue and its writer thread. Never destroyed: the thread is detached and may still be in a
// write(2) while the process exits.
struct Queue {
  std::mutex mu;
  std::condition_variable queued;   // the writer waits for a line
  std::condition_variable written;  // Flush and Fatal wait for theirs
  std::deque<std::string> lines;
  std::deque<std::string> batch;    // taken from `lines`, being written; only Run touches it
  std::size_t held = 0;             // lines in `lines` and `batch`
  std::size_t bytes = 0;            // of those lines
  std::uint64_t accepted = 0;       // lines queued so far
  std::uint64_t done = 0;           // lines written (or given up on) so far
  std::uint64_t dropped = 0;        // since the last notice; those lines came after all in `lines`
  bool started = false;
  bool direct = false;              // no thread could be started: lines are written by the caller

  // Called with `mu` held, as are the other members but Run. True when the writer may be waiting
  // for a line: the caller wakes it once it has let go of `mu`, which the writer needs first.
  bool Push(std::string line) {
    const bool was_empty = lines.empty();
    Notice();
    bytes += line.size();
    ++held;
    ++accepted;
    lines.push_back(std::move(line));
    return was_empty;
  }

  // Says how many lines were lost, where they would have been.
  void Notice() {
    if (dropped == 0) return;
    std::string notice = Line(std::to_string(dropped) + " log line(s) dropped while standard error was not writable");
    dropped = 0;
    (void)Push(std::move(notice));  // whoever calls is the writer or wakes it
  }

  // Takes all that is queued at once, so that callers meet the lock free while it writes.
  void Run(std::unique_lock<std::mutex> lk) {
    for (;;) {
      queued.wait(lk, [&] { return !lines.empty(); });
      batch.swap(lines);
      lk.unlock();
      std::size_t written_bytes = 0;
      for (const std::string& line : batch) {
        WriteAll(line);
        written_bytes += line.size();
      }
      lk.lock();
      bytes -= written_bytes;
      held -= batch.size();
      done += batch.size();
      batch.clear();
      // Standard error took lines again: the gap comes right after what is queued now.
      Notice();
      written.notify_all();
    }
  }

  void Start() {
    if (started) return;
    started = true;
    // Every signal is blocked in the writer, so that none lands there (an interrupt meant for main
    // would be taken in a write that may never return).
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { Run(std::unique_lock(mu)); }).detach();
    } catch (...) {
      direct = true;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

std::atomic<Queue*> current{nullptr};
Queue* retired = nullptr;  // a forked child's copy of its parent's queue, kept reachable

// A forked child has no writer thread: it gets a queue of its own, started on its first line. The
// parent's queued lines are the parent's to write.
void BeforeFork() { current.load()->mu.lock(); }
void AfterForkParent() { current.load()->mu.unlock(); }
void AfterForkChild() {
  retired = current.load();
  current.store(new Queue);
}

Queue& TheQueue() {
  static const bool ready = [] {
    current.store(new Queue);
    ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
    // Runs after main's objects are gone, so their last lines are written too.
    std::atexit([] { Flush(kExitWait); });
    return true;
  }();
  (void)ready;
  return *current.load();
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '^';
      out += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // a C1 control (CSI among them) in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatLine(const std::tm& local, std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // One line ending goes as it is; any other is part of the text.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line(stamp, static_cast<size_t>(n));
  line += Escape(message);
  line += '\n';
  return line;
}

void Print(std::string_view message) {
  std::string line = Line(message);
  Queue& q = TheQueue();
  std::unique_lock lk(q.mu);
  q.Start();
  if (q.direct) return WriteAll(line);
  // The newest line goes: what is queued came first and more likely tells what went wrong.
  if (q.held > 0 && (q.held >= kMaxLines || q.bytes + line.size() > kMaxBytes)) {
    ++q.dropped;
    return;
  }
  bool wake = q.Push(std::move(line));
  lk.unlock();
  if (wake) q.queued.notify_one();
}

bool Flush(std::chrono::milliseconds limit) {
  Queue& q = TheQueue();
  std::unique_lock lk(q.mu);
  if (!q.started || q.direct) return true;
  const std::uint64_t mine = q.accepted;
  return q.written.wait_for(lk, limit, [&] { return q.done >= mine; });
}

void Fatal(std::string_view message) {
  std::string line = Line(message);
  Queue& q = TheQueue();
  std::unique_lock lk(q.mu);
  q.Start();
  if (q.direct) {
    WriteAll(line);
  } else {
    q.Push(std::move(line));  // whatever the bound: this line matters most
    q.queued.notify_one();
    const std::uint64_t mine = q.accepted;
    q.written.wait_for(lk, kExitWait, [&] { return q.done >= mine; });
  }
  ::_exit(1);
}

}  // namespace fcb::log
