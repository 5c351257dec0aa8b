/*
 * Builds a complete nginx configuration, runs nginx under `unshare`, and answers questions about
 * it from /proc and its log files. `Start` writes the configuration, launches the process, then
 * polls until it has found the master's pid, a worker and an open port. `Workers`, `Reload` and
 * `WaitForNewWorkers` all depend on that pid. Requests and errors are not cached: each call reads
 * the log file again.
 */
#include "nginx_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, so a log nginx has not created yet reads as
// empty.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct ProcStatus {
  int ppid = -1;
  int ns_pid = -1;  // the innermost of NSpid: the pid the process sees for itself
  std::string name;
};

// Empty when the process has ended since its pid was listed; callers skip such pids. NSpid lists
// pids from the outer namespace inwards and the loop keeps the last: `NSpid: 5012 7` gives 7.
std::optional<ProcStatus> ReadStatus(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return std::nullopt;
  ProcStatus st;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Name:") in >> st.name;
    else if (key == "PPid:") in >> st.ppid;
    else if (key == "NSpid:")
      for (int v; in >> v;) st.ns_pid = v;
  }
  return st;
}

std::vector<int> AllPids() {
  std::vector<int> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(n));
  }
  return pids;
}

// Proves only that the TCP handshake succeeds; no TLS is spoken.
bool Accepts443() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Debian's build keeps its temporary files under /var/lib/nginx and writes its pid to /run: every
// path is named here so that nothing outside `dir` is touched, nor anything a system nginx uses.
std::string Config(const FrontOptions& o) {
  const std::string d = o.dir.string();
  const std::string port = std::to_string(o.upstream_port);
  const std::string tls = "    ssl_certificate " + o.cert_file + ";\n    ssl_certificate_key " + o.key_file + ";\n";
  std::string c;
  // The master starts as root: its workers, which need nothing but sockets, run as nobody.
  c += "user nobody nogroup;\n";
  c += "worker_processes 2;\n";
  c += "pid " + d + "/nginx.pid;\n";
  c += "error_log " + d + "/error.log notice;\n";
  // Debian's default of 512 is less than a front needs when a burst holds a proxied connection per
  // stream; it is not among the limits under test.
  c += "events {\n  worker_connections 8192;\n}\n";
  c += "http {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c += "  " + std::string(t) + "_temp_path " + d + "/temp/" + t + ";\n";
  // nginx takes the first regex that matches, so the catch-all `^/api/` must follow the two
  // narrower ones. `$upstream_status` stays last in the log format because it can contain spaces.
  c += R"(  map $uri $route {
    ~^/api/v9/interactions/[^/]+/[^/]+/callback$ callback;
    ~^/api/v9/webhooks/ webhook;
    ~^/api/ rest;
    default gateway;
  }
  log_format front '$pid $connection $connection_requests $server_protocol $request_method $route $status $upstream_status';
)";
  c += "  access_log " + d + "/access.log front;\n";
  c += "  upstream discord_rest {\n    server 127.0.0.1:" + port + ";\n    keepalive 32;\n  }\n";
  // Placed at http level, so the limits apply to both servers below.
  c += o.http_directives;
  c += "\n";
  c += "  server {\n    listen 443 ssl http2;\n    server_name discord.com;\n" + tls;
  // Reusing upstream connections takes HTTP/1.1 and an emptied Connection header; nginx would
  // otherwise send `close`.
  c += R"(    location / {
      proxy_pass http://discord_rest;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
    }
  }
)";
  c += "  server {\n    listen 443 ssl http2;\n    server_name gateway.discord.gg *.discord.gg;\n" + tls;
  c += "    location / {\n      proxy_pass http://127.0.0.1:" + port + ";\n";
  // Upgrade and Connection are hop-by-hop headers that nginx does not forward by itself. The long
  // timeouts keep a quiet gateway connection from being cut after the default 60 s.
  c += R"(      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection upgrade;
      proxy_set_header Host $host;
      proxy_buffering off;
      proxy_read_timeout 1h;
      proxy_send_timeout 1h;
    }
  }
}
)";
  return c;
}

}  // namespace

std::string NginxFront::Binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

std::expected<std::unique_ptr<NginxFront>, std::string> NginxFront::Start(FrontOptions o) {
  const std::string bin = Binary();
  if (bin.empty()) return std::unexpected("nginx is not installed (scripts/bootstrap installs it)");
  std::error_code ec;
  // create_directories also returns false when `temp` already exists, so a used directory is
  // refused.
  if (!std::filesystem::create_directories(o.dir / "temp", ec))
    return std::unexpected("cannot create " + o.dir.string() + ": " + ec.message());
  // The workers (nobody) reach their temporary directories, which nginx hands to them, through these.
  for (const auto& p : {o.dir, o.dir / "temp"}) ::chmod(p.c_str(), 0711);
  {
    // The enclosing block closes the file, flushing it before nginx reads it.
    std::ofstream f(o.dir / "nginx.conf");
    f << Config(o);
  }
  const std::string d = o.dir.string();
  sim::ProcessOptions po;
  // `--fork` matters because only a child of unshare enters the new PID namespace. `daemon off`
  // keeps the master as its first process; a master that forked away and exited would end the
  // namespace.
  po.argv = {"unshare", "--pid", "--fork", "--kill-child", "--", bin, "-p", d + "/", "-e", d + "/error.log",
             "-c", d + "/nginx.conf", "-g", "daemon off; master_process on;"};
  auto p = sim::Process::Start(std::move(po));
  if (!p) return std::unexpected("cannot start nginx: " + p.error());
  // From here `front` owns the process, so each early return below also stops nginx.
  std::unique_ptr<NginxFront> front(new NginxFront(std::move(o), std::move(*p)));

  auto failed = [&](const std::string& what) {
    return std::unexpected(what + "; nginx said:\n" + front->process_->Stderr() + front->ErrorLog());
  };
  const auto deadline = Clock::now() + 15s;
  // The port alone is not enough: the master opens it before starting workers, and the kernel
  // already completes connections then.
  while (front->master_ < 0 || front->Workers().empty() || !Accepts443()) {
    if (!front->process_->Running()) return failed("nginx exited");
    if (Clock::now() > deadline) return failed("nginx did not come up within 15 s");
    if (front->master_ < 0)
      for (int pid : AllPids())
        if (auto st = ReadStatus(pid); st && st->ppid == front->process_->pid()) front->master_ = pid;
    std::this_thread::sleep_for(10ms);
  }
  return front;
}

NginxFront::NginxFront(FrontOptions options, std::unique_ptr<sim::Process> process)
    : options_(std::move(options)), process_(std::move(process)) {}

NginxFront::~NginxFront() = default;  // the Process kills its group: unshare, the master, the workers

// Two pid views meet here: children are matched by the master's outer pid, but the inner pid is
// returned, to compare with `FrontRequest::worker`. Old workers still finishing after a reload are
// included.
std::set<int> NginxFront::Workers() const {
  std::set<int> out;
  if (master_ < 0) return out;
  for (int pid : AllPids())
    if (auto st = ReadStatus(pid); st && st->ppid == master_) out.insert(st->ns_pid);
  return out;
}

void NginxFront::Reload() {
  // The guard matters: kill with pid -1 would signal every process the test may signal.
  if (master_ > 0) ::kill(master_, SIGHUP);
}

// Take `old` before calling `Reload`, or the new workers may already be in it. One new worker is
// enough; the old ones may still be running.
bool NginxFront::WaitForNewWorkers(const std::set<int>& old, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (int w : Workers())
      if (!old.count(w)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<FrontRequest> NginxFront::Requests() const {
  std::vector<FrontRequest> out;
  std::istringstream log(Slurp(options_.dir / "access.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream in(line);
    FrontRequest r;
    in >> r.worker >> r.connection >> r.request_number >> r.protocol >> r.method >> r.route >> r.status;
    // Takes the rest of the line, since nginx may list several upstream statuses, as in `502,
    // 200`.
    std::getline(in >> std::ws, r.upstream_status);
    // A line that breaks off before its upstream status leaves the stream failed and the field
    // empty, and is skipped.
    if (in || !r.upstream_status.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::string NginxFront::ErrorLog() const { return Slurp(options_.dir / "error.log"); }

bool NginxFront::Running() { return process_->Running(); }

std::vector<int> NginxProcessesHere() {
  std::vector<int> out;
  std::error_code ec;
  const auto here = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  for (int pid : AllPids()) {
    const std::string base = "/proc/" + std::to_string(pid);
    auto st = ReadStatus(pid);
    if (!st || st->name != "nginx") continue;
    // The link text names the namespace, so equal text means the same one. `!ec` rejects a process
    // that vanished, and keeps two failed reads, both empty paths, from counting as a match.
    if (std::filesystem::read_symlink(base + "/ns/net", ec) == here && !ec) out.push_back(pid);
  }
  return out;
}

}  // namespace e2e
