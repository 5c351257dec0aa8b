#include "log/log.hpp"
#include "log/utf8.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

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
    // A write may take only part of the text; the rest goes out on the next turn.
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

namespace {

// The secrets given so far. Replaced whole, never changed, never freed: a line reads them without a
// lock, so that neither another thread nor a fork can leave a lock held.
std::atomic<const std::vector<std::string>*> secrets{nullptr};
std::mutex secrets_mu;  // only AddSecret takes it

// A run this long of a secret's start is hidden too, however the text goes on.
constexpr std::size_t kSecretPrefix = 8;

std::string HideSecrets(std::string_view text) {
  std::string out(text);
  const std::vector<std::string>* list = secrets.load(std::memory_order_acquire);
  if (list == nullptr) return out;
  for (const std::string& secret : *list) {
    const std::string_view start = std::string_view(secret).substr(0, kSecretPrefix);
    std::string hidden;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(start, from)) != std::string::npos;) {
      std::size_t n = start.size();
      while (n < secret.size() && at + n < out.size() && out[at + n] == secret[n]) ++n;
      hidden.append(out, from, at - from);
      hidden += "***";
      from = at + n;
    }
    if (from == 0) continue;
    hidden.append(out, from);
    out = std::move(hidden);
  }
  return out;
}

// Escapes `text` onto `out` while the result stays within `limit` bytes; false when something did
// not fit. The text is only ever cut between whole characters or escapes.
bool EscapeInto(std::string& out, std::string_view text, std::size_t limit) {
  char unit[16];
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t take = 1;  // bytes of `text`
    std::string_view piece;
    if (c < 0x20 || c == 0x7f) {
      unit[0] = '^';
      unit[1] = static_cast<char>(c == 0x7f ? '?' : c + 0x40);
      piece = std::string_view(unit, 2);
    } else if (c < 0x80) {
      piece = text.substr(i, 1);
    } else {
      char32_t cp = 0;
      if (std::size_t n = Utf8At(text, i, cp); n == 0) {
        piece = std::string_view(unit, static_cast<std::size_t>(std::snprintf(unit, sizeof unit, "\\x%02x", c)));
      } else if (IsLayoutControl(cp)) {
        take = n;
        piece = std::string_view(
            unit, static_cast<std::size_t>(std::snprintf(unit, sizeof unit, "<U+%04X>", static_cast<unsigned>(cp))));
      } else {
        take = n;
        piece = text.substr(i, n);
      }
    }
    if (out.size() + piece.size() > limit) return false;
    out += piece;
    i += take;
  }
  return true;
}

}  // namespace

void AddSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lk(secrets_mu);
  const std::vector<std::string>* old = secrets.load();
  auto* list = old ? new std::vector<std::string>(*old) : new std::vector<std::string>;
  list->emplace_back(secret);
  secrets.store(list, std::memory_order_release);  // the old list stays: a line may still read it
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EscapeInto(out, text, std::string::npos);
  return out;
}

std::string Shown(std::string_view text) { return Escape(HideSecrets(text)); }

std::string FormatLine(const std::tm& local, std::string_view message) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // One line ending goes as it is; any other is part of the text.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Before escaping, which could split a secret.
  const std::string text = HideSecrets(message);
  std::string line(stamp, static_cast<size_t>(n));
  line.reserve(std::min(kMaxLineBytes, line.size() + text.size() + 1));
  if (!EscapeInto(line, text, kMaxLineBytes - 1)) {
    const std::string mark = "... (" + std::to_string(text.size()) + " bytes, cut)";
    line.resize(static_cast<size_t>(n));
    EscapeInto(line, text, kMaxLineBytes - 1 - mark.size());
    line += mark;
  }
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

std::size_t Utf8At(std::string_view text, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (i >= text.size()) return 0;
  const unsigned lead = at(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t n;
  unsigned lo = 0x80, hi = 0xbf;  // the second byte's range, narrowed where the lead alone allows too much
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;  // overlong below
    if (lead == 0xed) hi = 0x9f;  // surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;  // overlong below
    if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte alone, an overlong lead (C0, C1) or F5..FF
  }
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned b = at(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return n;
}

bool IsLayoutControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace fcb::log
