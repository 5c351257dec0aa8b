/*
 * Starts nginx under unshare with a generated configuration, then learns about it from outside,
 * through /proc and the log files in its directory. Two pid views meet here: signals and parent
 * checks use the pids the test sees, while results and the access log carry the pids nginx sees,
 * and ReadStatus links the two. Start must find the master before Workers, Reload, ClientPorts or
 * Pause can act, since they all go by master_. DelayProxy is independent of nginx: one thread
 * accepts connections, and two pumps per connection carry the bytes, one for each direction, until
 * the destructor sets stop_.
 */
#include "nginx_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, so the logs can be asked
// for before nginx has created them.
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

// Returns nullopt when the process is already gone, which is normal as pids are listed first and
// read afterwards. Fields whose line is not found keep their defaults. The NSpid loop overwrites
// ns_pid with each number, so "NSpid: 4711 3" leaves 3.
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

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// With no address given nginx listens on every one, so loopback is tried. Success shows only that
// TCP connects; no TLS handshake is made.
bool Accepts443(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Address(ip.empty() ? "127.0.0.1" : ip, 443);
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
  // With two workers, one can be paused while the gateway's connection lives on the other, which
  // the QuietFront test depends on.
  c += "worker_processes 2;\n";
  c += "pid " + d + "/nginx.pid;\n";
  c += "error_log " + d + "/error.log notice;\n";
  // Debian's default of 512 is less than a front needs when a burst holds a proxied connection per
  // stream; it is not among the limits under test.
  c += "events {\n  worker_connections 8192;\n}\n";
  c += "http {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c += "  " + std::string(t) + "_temp_path " + d + "/temp/" + t + ";\n";
  // nginx takes the first regex that matches, so the callback and webhook patterns must stay ahead
  // of the general ^/api/ one. Requests() reads the log_format fields by position: change both
  // together, and keep $upstream_status last because it can contain spaces.
  c += R"(  map $uri $route {
    ~^/api/v9/interactions/[^/]+/[^/]+/callback$ callback;
    ~^/api/v9/webhooks/ webhook;
    ~^/api/ rest;
    default gateway;
  }
  log_format front '$pid $connection $connection_requests $server_protocol $request_method $route $status $remote_port $upstream_status';
)";
  c += "  access_log " + d + "/access.log front;\n";
  c += "  upstream discord_rest {\n    server 127.0.0.1:" + port + ";\n    keepalive 32;\n  }\n";
  // At http level, so both servers below inherit these directives.
  c += o.http_directives;
  c += "\n";
  const std::string listen = o.address.empty() ? "443" : o.address + ":443";
  c += "  server {\n    listen " + listen + " ssl http2;\n    server_name discord.com;\n" + tls;
  // The upstream's keepalive pool needs HTTP/1.1 and a cleared Connection header; otherwise
  // connections to the simulator would not be kept for reuse.
  c += R"(    location / {
      proxy_pass http://discord_rest;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
    }
  }
)";
  c += "  server {\n    listen " + listen + " ssl http2;\n    server_name gateway.discord.gg *.discord.gg;\n" + tls;
  c += "    location / {\n      proxy_pass http://127.0.0.1:" + port + ";\n";
  // Upgrade and Connection are hop-by-hop headers that nginx does not forward by itself, so the
  // WebSocket handshake needs them set here. The 1h timeouts keep nginx from cutting a gateway
  // connection that is merely silent.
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
  // create_directories returns false when it created nothing, so a `dir` that already holds temp
  // is refused too, not only one that cannot be made.
  if (!std::filesystem::create_directories(o.dir / "temp", ec))
    return std::unexpected("cannot create " + o.dir.string() + ": " + ec.message());
  // The workers (nobody) reach their temporary directories, which nginx hands to them, through these.
  for (const auto& p : {o.dir, o.dir / "temp"}) ::chmod(p.c_str(), 0711);
  {
    // The enclosing block closes the file, so the whole configuration is on disk before nginx is
    // started.
    std::ofstream f(o.dir / "nginx.conf");
    f << Config(o);
  }
  const std::string d = o.dir.string();
  sim::ProcessOptions po;
  // "daemon off" matters: a master that went to the background would let the namespace's first
  // process exit, and the kernel would then kill everything in it. --kill-child ends the master
  // when unshare dies.
  po.argv = {"unshare", "--pid", "--fork", "--kill-child", "--", bin, "-p", d + "/", "-e", d + "/error.log",
             "-c", d + "/nginx.conf", "-g", "daemon off; master_process on;"};
  auto p = sim::Process::Start(std::move(po));
  if (!p) return std::unexpected("cannot start nginx: " + p.error());
  // `o` is moved from here on; use front->options_. An early return below destroys `front` and
  // with it the processes, after `failed` has copied their output into the message.
  std::unique_ptr<NginxFront> front(new NginxFront(std::move(o), std::move(*p)));

  auto failed = [&](const std::string& what) {
    return std::unexpected(what + "; nginx said:\n" + front->process_->Stderr() + front->ErrorLog());
  };
  const auto deadline = Clock::now() + 15s;
  // A successful connect is not enough: the master opens the listening socket before it forks
  // workers, and the kernel completes connections on it meanwhile. The master is recognised as the
  // child of unshare, whose pid process_ holds.
  while (front->master_ < 0 || front->Workers().empty() || !Accepts443(front->options_.address)) {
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

// Matches parents by the test's pids but returns the pids nginx sees. Old workers still finishing
// after a reload are included until they exit.
std::set<int> NginxFront::Workers() const {
  std::set<int> out;
  if (master_ < 0) return out;
  for (int pid : AllPids())
    if (auto st = ReadStatus(pid); st && st->ppid == master_) out.insert(st->ns_pid);
  return out;
}

void NginxFront::Reload() {
  // The guard keeps -1 away from kill(), where it would mean every process the caller may signal.
  if (master_ > 0) ::kill(master_, SIGHUP);
}

// Take `old` from Workers() before calling Reload(), or the new workers may already be in it. True
// does not mean that the old ones have left.
bool NginxFront::WaitForNewWorkers(const std::set<int>& old, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (int w : Workers())
      if (!old.count(w)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// nginx logs a request when it finishes, so the order is that of completion and requests in flight
// are absent.
std::vector<FrontRequest> NginxFront::Requests() const {
  std::vector<FrontRequest> out;
  std::istringstream log(Slurp(options_.dir / "access.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream in(line);
    FrontRequest r;
    in >> r.worker >> r.connection >> r.request_number >> r.protocol >> r.method >> r.route >> r.status >> r.remote_port;
    // Takes the rest of the line, so that a value such as "502, 204", from two upstream attempts,
    // stays whole. On a line cut short the reads above have failed, the field stays empty and the
    // line is dropped.
    std::getline(in >> std::ws, r.upstream_status);
    if (in || !r.upstream_status.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::map<int, std::set<int>> NginxFront::ClientPorts() const {
  // Sockets established on 443 (/proc/net/tcp: local and remote address as hex ip:port, state 01),
  // by inode.
  std::map<std::string, int> port_of;
  std::istringstream tcp(Slurp("/proc/net/tcp"));
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // 01BB is 443 in hex. A loopback connection is listed once for each end, and testing the local
    // port keeps only nginx's end.
    if (st != "01" || local.size() < 5 || local.substr(local.size() - 4) != "01BB") continue;
    // The key is spelled as the links in /proc/<pid>/fd are, so it can be looked up directly
    // below. A remote of "0100007F:C822" gives port 51234.
    port_of["socket:[" + inode + "]"] = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
  }
  std::map<int, std::set<int>> out;
  if (master_ < 0) return out;
  for (int pid : AllPids()) {
    auto st = ReadStatus(pid);
    if (!st || st->ppid != master_) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (auto it = port_of.find(target.string()); !ec && it != port_of.end()) out[st->ns_pid].insert(it->second);
    }
    // Creates an empty entry, so a worker without connections still appears in the map.
    out[st->ns_pid];
  }
  return out;
}

// The parent check is needed because a pid inside one namespace can recur in another. A worker
// that has exited matches nothing, and a stopped one stays stopped until called again with false.
void NginxFront::Pause(int worker, bool stopped) {
  for (int pid : AllPids())
    if (auto st = ReadStatus(pid); st && st->ppid == master_ && st->ns_pid == worker) ::kill(pid, stopped ? SIGSTOP : SIGCONT);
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
    // A failed read yields an empty path, so ec is checked after the comparison to drop processes
    // that have just ended.
    if (std::filesystem::read_symlink(base + "/ns/net", ec) == here && !ec) out.push_back(pid);
  }
  return out;
}

DelayProxy::DelayProxy(std::string from_ip, std::string to_ip, int port, std::chrono::milliseconds one_way)
    : to_(Address(to_ip, port)), delay_(one_way) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(from_ip, port);
  // On failure listen_ becomes -1 and no thread starts; callers learn of it through listening().
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
    ::close(listen_);
    listen_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { Accept(); });
}

DelayProxy::~DelayProxy() {
  // The order matters: once the acceptor is joined, threads_ and fds_ can no longer grow and need
  // no lock, and descriptors are closed only after the pumps using them have ended. Bytes still
  // queued are dropped.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listen_ >= 0) ::close(listen_);
}

void DelayProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The 50 ms limit is what lets the thread notice stop_ without a connection arriving.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int down = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) continue;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(up, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) {
      ::close(up);
      ::close(down);
      continue;
    }
    const int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm could hold small writes back and add to the intended
    // delay.
    for (int fd : {down, up}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(m_);
    fds_.insert(fds_.end(), {down, up});
    threads_.emplace_back([this, down, up] { Pump(down, up); });
    threads_.emplace_back([this, down, up] { Pump(up, down); });
  }
}

// Bytes read from `from` go to `to` a delay later, in order; the end too.
void DelayProxy::Pump(int from, int to) {
  // Each chunk is stored with the time it is due. The delay is constant, so due times never
  // decrease and checking the front is enough.
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  bool ended = false;
  while (!stop_) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.front().first <= now) {
      const std::string& bytes = queue.front().second;
      for (std::size_t off = 0; off < bytes.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test.
        const ssize_t n = ::send(to, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      queue.pop_front();
    }
    // Closes only the sending side, after the last queued byte, so the opposite pump can go on.
    if (ended && queue.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    int wait = 50;
    // Rounding up avoids waking just before the chunk is due: 12.4 ms left becomes 12 + 1 = 13.
    // The cap of 50 keeps stop_ noticed.
    if (!queue.empty())
      wait = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().first - now).count() + 1, 1, 50));
    // A socket at its end stays readable, so POLLIN is no longer requested once `ended` is set.
    pollfd p{from, static_cast<short>(ended ? 0 : POLLIN), 0};
    if (::poll(&p, 1, wait) <= 0 || ended) continue;
    char buf[65536];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) ended = true;
    else queue.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace e2e
