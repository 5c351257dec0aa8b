#pragma once
// What /proc tells about another process: CPU time, memory, context switches, and CPU pinning.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// CPU time of the process's live threads, in seconds (utime + stime when schedstat is missing).
double CpuSeconds(pid_t pid);

// CPU time of the whole process from /proc/<pid>/stat, threads that exited included; clock ticks.
double ProcessCpuSeconds(pid_t pid);

// A "Vm...:" line of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when unreadable.
std::uint64_t StatusBytes(pid_t pid, const char* field);
// A plain number of /proc/<pid>/status (Threads); 0 when unreadable.
std::uint64_t StatusNumber(pid_t pid, const char* field);

struct ThreadSwitches {
  pid_t tid = 0;
  std::string name;
  std::uint64_t voluntary = 0, involuntary = 0;
};
// Every thread's context switches (what the process-level status line leaves out).
std::vector<ThreadSwitches> Switches(pid_t pid);
std::uint64_t TotalSwitches(const std::vector<ThreadSwitches>& threads);

// Pins every current thread of the process to the given CPUs; false when a thread refused.
bool Pin(pid_t pid, const std::vector<int>& cpus);
// Pins the calling process's threads (and so what it starts later).
bool PinSelf(const std::vector<int>& cpus);

// Puts the calling thread on the given CPUs while it lives, so that a process forked meanwhile is born
// there, as under taskset, before it sizes anything by them. Then every thread of this process goes
// back to the CPUs the caller had: threads started meanwhile (a child's output reader) inherited these.
class CallerOn {
 public:
  explicit CallerOn(const std::vector<int>& cpus);
  ~CallerOn();
  CallerOn(const CallerOn&) = delete;
  CallerOn& operator=(const CallerOn&) = delete;

 private:
  std::vector<int> before_;
};

}  // namespace bench
