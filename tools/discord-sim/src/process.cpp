/*
 * Runs a child program and captures its stdout and stderr. Process::Start prepares arguments,
 * environment and pipes, forks, and leaves a reader thread appending output to strings under mu
 * and waking waiters through cv. The exit is found separately: Impl::Reap polls waitpid and keeps
 * the result in status, which the reader never touches and which is used without mu, so calls that
 * reap must not overlap.
 */
#include "sim/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace sim {

struct Process::Impl {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  int wake[2] = {-1, -1};  // lets the destructor stop the reader even if a grandchild keeps a pipe open
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out, err;
  std::thread reader;
  std::optional<ExitStatus> status;
  bool eof = false;  // both pipes drained
  // While set, stderr stays in its pipe, so a child that keeps writing there blocks once the pipe
  // is full.
  bool err_paused = false;

  // After the exit, output still in the pipes is read before anyone looks at it.
  void AwaitDrain() {
    std::unique_lock lk(mu);
    // The wait is bounded because a grandchild that inherited a write end can hold off end of file
    // long after the child's exit.
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return eof; });
  }

  void Read() {
    int open_fds[2] = {out_fd, err_fd};  // -1 once closed
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      bool paused;
      {
        std::lock_guard lk(mu);
        paused = err_paused;
      }
      // poll leaves a negative descriptor out; the short timeout notices the resume.
      fds[0].fd = open_fds[0];
      fds[1].fd = paused ? -1 : open_fds[1];
      // Unpaused, this sleeps without limit, so a pause set meanwhile takes effect only after the
      // next wakeup, which may still read one chunk of stderr.
      if (::poll(fds, 3, paused ? 20 : -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) {
        for (int fd : open_fds)
          if (fd >= 0) ::close(fd);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // POLLHUP can come without POLLIN; the read then returns 0, which is how the end of a pipe
        // is noticed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          ::close(fds[i].fd);
          open_fds[i] = -1;
          --open;
          continue;
        }
        std::lock_guard lk(mu);
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
        cv.notify_all();
      }
    }
    // Reached from every way out of the loop, a wake or a poll error included, so AwaitDrain does
    // not sit out its timeout.
    std::lock_guard lk(mu);
    eof = true;
    cv.notify_all();
  }

  // Reaps without blocking when `block` is false.
  bool Reap(bool block) {
    // waitpid hands out an exit status once, and the id may be reused afterwards, so a reaped
    // child is never asked about again.
    if (status) return true;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    ExitStatus s;
    if (WIFEXITED(st)) {
      s.exited = true;
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.signal = WTERMSIG(st);
    }
    status = s;
    return true;
  }
};

// Failures up to the fork come back as the error string; a failed chdir or exec shows only as exit
// code 127.
std::expected<std::unique_ptr<Process>, std::string> Process::Start(ProcessOptions options) {
  if (options.argv.empty()) return std::unexpected("no program given");
  // Everything the child needs is built before fork: only async-signal-safe calls happen after it.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    // With PATH in options.env, "PATH=/bin" is dropped but "PATHEXT=x" stays, since its fifth
    // character is not '='.
    for (const auto& [k, v] : options.env)
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
    if (!replaced) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // These point into env_strings and options.argv, so neither may change from here on.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);  // one group, so a kill reaches the helpers it starts too
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent id means it
    // was already gone.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The child must not hold the test's listening sockets and connections (they would skew its
    // descriptor counts and keep ports busy after the test).
    ::close_range(3, ~0U, 0);
    // A blocked mask and ignored signals survive exec, so the program would otherwise inherit the
    // parent's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->out_fd = out[0];
  impl->err_fd = err[0];
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) impl->wake[0] = impl->wake[1] = -1;
  // The raw pointer stays valid: moving the unique_ptr leaves Impl in place, and the destructor
  // joins before freeing it.
  impl->reader = std::thread([p = impl.get()] { p->Read(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  // Only while the child is unreaped is its id surely still its own.
  if (!impl_->Reap(false)) {
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    impl_->Reap(true);
  }
  if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
  if (impl_->reader.joinable()) impl_->reader.join();
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

int Process::pid() const { return impl_->pid; }

std::string Process::Stdout() const {
  std::lock_guard lk(impl_->mu);
  return impl_->out;
}

std::string Process::Stderr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The child's exit does not end the wait
// early.
bool Process::WaitForOutput(std::string_view needle, Ms timeout, std::size_t count, bool in_stdout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    const std::string& s = in_stdout ? impl_->out : impl_->err;
    std::size_t found = 0, pos = 0;
    while (found < count && (pos = s.find(needle, pos)) != std::string::npos) {
      ++found;
      pos += needle.empty() ? 1 : needle.size();
    }
    return found >= count;
  });
}

void Process::PauseStderr(bool paused) {
  std::lock_guard lk(impl_->mu);
  impl_->err_paused = paused;
}

void Process::Signal(int signo) {
  if (!impl_->Reap(false)) ::kill(impl_->pid, signo);
}

bool Process::Running() { return !impl_->Reap(false); }

std::optional<ExitStatus> Process::WaitExit(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (!impl_->Reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Ms(5));
  }
  impl_->AwaitDrain();
  return impl_->status;
}

// The child is also killed by its own id, as its group may not exist yet if setpgid has not run.
ExitStatus Process::WaitExitOrKill(Ms timeout) {
  if (auto s = WaitExit(timeout)) return *s;
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
  impl_->Reap(true);
  impl_->AwaitDrain();
  return *impl_->status;
}

}  // namespace sim
