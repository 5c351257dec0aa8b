/*
 * Reads whole /proc text files and picks numbers out of them, for a process or for each of its
 * threads. Per-thread work starts from a list of thread IDs taken at that moment, so a thread can
 * exit before its own files are read; the readers skip such a thread, while pinning reports it as
 * a failure. Calls share no state; only CallerOn keeps something, the CPU list it found, from
 * construction to destruction.
 */
#include "proc.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline put before both strings ties the match to a line start, so "voluntary_ctxt_switches"
// is not found inside "nonvoluntary_ctxt_switches". It also shifts p by one, hence the - 1: for
// "Threads:\t4" at the start, p is 0 and the key has 9 characters, so parsing starts at offset 8,
// the tab, which strtoull skips.
std::uint64_t Field(const std::string& status, const char* name) {
  std::string key = std::string("\n") + name + ":";
  auto p = ("\n" + status).find(key);
  if (p == std::string::npos) return 0;
  return std::strtoull(status.c_str() + p + key.size() - 1, nullptr, 10);
}

std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With ec, a directory that can't be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  return out;
}

bool PinTask(pid_t tid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

}  // namespace

double CpuSeconds(pid_t pid) {
  // Nanoseconds from each live thread's schedstat; clock ticks of /proc/<pid>/stat are too coarse for
  // an idle minute.
  double ns = 0;
  bool any = false;
  for (pid_t tid : Tasks(pid)) {
    std::string st = Slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    if (st.empty()) continue;
    // strtod stops at the first space, so only the first schedstat field, the time on CPU, is
    // added.
    ns += std::strtod(st.c_str(), nullptr);
    any = true;
  }
  if (any) return ns / 1e9;
  return ProcessCpuSeconds(pid);
}

double ProcessCpuSeconds(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // The text after ") " begins with field 3, the state, so counting from 3 keeps proc's own
  // numbering: 14 is utime, 15 stime.
  for (int i = 3; in >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(f.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t StatusBytes(pid_t pid, const char* field) {
  // The kernel writes these lines in kB: "2048 kB" becomes 2097152.
  return Field(Slurp("/proc/" + std::to_string(pid) + "/status"), field) * 1024;
}

std::uint64_t StatusNumber(pid_t pid, const char* field) {
  return Field(Slurp("/proc/" + std::to_string(pid) + "/status"), field);
}

std::vector<ThreadSwitches> Switches(pid_t pid) {
  std::vector<ThreadSwitches> out;
  for (pid_t tid : Tasks(pid)) {
    std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::string status = Slurp(base + "/status");
    if (status.empty()) continue;
    ThreadSwitches t;
    t.tid = tid;
    t.name = Slurp(base + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.voluntary = Field(status, "voluntary_ctxt_switches");
    t.involuntary = Field(status, "nonvoluntary_ctxt_switches");
    out.push_back(std::move(t));
  }
  return out;
}

std::uint64_t TotalSwitches(const std::vector<ThreadSwitches>& threads) {
  std::uint64_t n = 0;
  for (const auto& t : threads) n += t.voluntary + t.involuntary;
  return n;
}

bool Pin(pid_t pid, const std::vector<int>& cpus) {
  bool ok = true;
  // PinTask stands left of && so that the remaining threads are still tried after one fails.
  for (pid_t tid : Tasks(pid)) ok = PinTask(tid, cpus) && ok;
  return ok;
}

bool PinSelf(const std::vector<int>& cpus) { return Pin(getpid(), cpus); }

CallerOn::CallerOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A thread ID of 0 means the calling thread. If the read fails, before_ stays empty and the
  // destructor changes nothing.
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) before_.push_back(c);
  PinTask(0, cpus);
}

CallerOn::~CallerOn() {
  if (!before_.empty()) PinSelf(before_);
}

}  // namespace bench
