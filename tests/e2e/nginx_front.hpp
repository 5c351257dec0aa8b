#pragma once
// Debian's nginx as Discord's front inside the test namespace: TLS and HTTP/2 on 443 for discord.com
// and the gateway host names, the simulator behind it as a plain HTTP/1.1 upstream (REST over kept
// connections, the gateway as an upgraded connection). Its prefix, configuration, pid file and logs
// live in a directory of the test's own.
//
// nginx runs as the first process of a PID namespace of its own: whatever ends the test (a failed
// case, a crash, a kill), the master dies with it and the kernel takes its workers along.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/process.hpp"

namespace e2e {

struct FrontOptions {
  std::filesystem::path dir;       // created; must not exist yet
  std::uint16_t upstream_port = 0;  // the simulator's plain listener on 127.0.0.1
  std::string cert_file, key_file;
  std::string http_directives;     // added to the http block: the limits a case puts under test
  std::string address{};           // nginx listens on this address's 443; empty: every address's
};

// One line of the access log. Routes are named, never logged as paths: those hold interaction tokens.
struct FrontRequest {
  int worker = 0;                    // the worker's pid, as nginx sees it
  std::uint64_t connection = 0;      // nginx's serial number of the client connection
  std::uint64_t request_number = 0;  // of this request on that connection
  std::string protocol;              // "HTTP/2.0", "HTTP/1.1"
  std::string method;
  std::string route;                 // "callback", "webhook", "rest" or "gateway"
  int status = 0;
  std::string upstream_status;       // "-" when nginx answered by itself
  int remote_port = 0;               // the client's end of the connection
};

class NginxFront {
 public:
  // The nginx binary, or empty when it is not installed.
  static std::string Binary();
  // Writes the configuration and starts nginx; returns once it accepts connections on 443.
  static std::expected<std::unique_ptr<NginxFront>, std::string> Start(FrontOptions options);
  ~NginxFront();  // SIGKILL to the whole PID namespace

  // Worker processes of the master right now, by their pid as nginx sees it (the access log's).
  std::set<int> Workers() const;
  // SIGHUP to the master: it rereads its configuration, starts new workers and asks the old ones to
  // finish what they carry and leave. Returns at once.
  void Reload();
  // True once a worker outside `old` runs.
  bool WaitForNewWorkers(const std::set<int>& old, std::chrono::milliseconds timeout) const;

  // The client ports of the connections each worker holds open on 443, by the worker's pid as nginx
  // sees it.
  std::map<int, std::set<int>> ClientPorts() const;
  // SIGSTOP (or SIGCONT) to one worker: its connections stay open in the kernel, unanswered, as a
  // path through a firewall that forgot them.
  void Pause(int worker, bool stopped);

  std::vector<FrontRequest> Requests() const;
  std::string ErrorLog() const;
  bool Running();

 private:
  NginxFront(FrontOptions options, std::unique_ptr<sim::Process> process);

  FrontOptions options_;
  std::unique_ptr<sim::Process> process_;  // unshare, whose child is the master
  int master_ = -1;                        // the master's pid in the test's namespace
};

// A distance between the bot and the front: connections to from_ip:port go on to to_ip:port, every
// byte each way `one_way` late (no netem in a test's namespace). Threads of its own.
class DelayProxy {
 public:
  DelayProxy(std::string from_ip, std::string to_ip, int port, std::chrono::milliseconds one_way);
  ~DelayProxy();
  bool listening() const { return listen_ >= 0; }

 private:
  using Clock = std::chrono::steady_clock;
  void Accept();
  void Pump(int from, int to);

  sockaddr_in to_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<int> fds_;              // under m_
  std::vector<std::thread> threads_;  // the pumps, under m_
  std::thread acceptor_;
};

// Processes in this network namespace whose command is nginx (none once a front is gone).
std::vector<int> NginxProcessesHere();

}  // namespace e2e
