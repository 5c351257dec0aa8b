#pragma once
// A child process for tests: captured output readable while it runs, waits with timeouts, and a
// destructor that kills and reaps it so no test leaves a process behind.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/common.hpp"

namespace sim {

struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0] is the program (searched in PATH when it has no '/')
  std::string cwd{};                // empty: the current directory
  std::vector<std::pair<std::string, std::string>> env{};  // added to (or replacing in) the environment
};

struct ExitStatus {
  bool exited = false;  // normal exit: code is valid
  int code = -1;
  int signal = 0;       // set when killed by a signal
};

class Process {
 public:
  static std::expected<std::unique_ptr<Process>, std::string> Start(ProcessOptions options);
  ~Process();  // SIGKILL and reap if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;
  std::string Stdout() const;
  std::string Stderr() const;
  // True once `needle` has appeared `count` times in the stream (stderr by default).
  bool WaitForOutput(std::string_view needle, Ms timeout, std::size_t count = 1, bool in_stdout = false) const;
  // While paused, nothing is read from the child's standard error: the pipe fills and then takes
  // no more, like a terminal on hold or a log reader that stalled.
  void PauseStderr(bool paused);
  void Signal(int signo);
  bool Running();
  // nullopt on timeout (the process keeps running).
  std::optional<ExitStatus> WaitExit(Ms timeout);
  // WaitExit, then SIGKILL on timeout; always returns the status.
  ExitStatus WaitExitOrKill(Ms timeout);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace sim
