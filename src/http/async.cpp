// libcurl's multi-socket interface on Asio, as libcurl documents embedding it in an event loop:
// curl says which sockets it waits on and when it next needs the clock; Asio waits and tells it
// back. Every curl call happens on one strand, since a multi handle is not thread-safe.

#include "http/async.hpp"

#include <curl/curl.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/threads.hpp"
#include "http/transfer.hpp"

namespace fcb::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---- the loop -------------------------------------------------------------------------------------

EventLoop::EventLoop(std::size_t threads)
    : work_(new net::executor_work_guard<net::io_context::executor_type>(io_.get_executor()),
            [](void* p) { delete static_cast<net::executor_work_guard<net::io_context::executor_type>*>(p); }) {
  if (threads == 0) {
    // The cores this process may run on (taskset, a cgroup's cpuset), not those of the machine: more
    // threads than cores only switch between each other.
    cpu_set_t cpus;
    std::size_t usable = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = static_cast<std::size_t>(CPU_COUNT(&cpus));
    threads = std::clamp<std::size_t>(usable, 1, 8);
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

EventLoop::~EventLoop() {
  Stop();
  for (auto& t : threads_) JoinUnlessSelf(t);
}

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
}

// ---- the client -----------------------------------------------------------------------------------

struct AsyncClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io, ClientOptions o) : options(std::move(o)), strand(net::make_strand(io)), timer(strand) {}

  struct Job {
    CURL* handle = nullptr;
    detail::Transfer transfer;
    std::move_only_function<void(Result)> done;
  };

  // A socket curl opened through us, and what curl wants to know of it.
  struct Socket {
    Socket(tcp::socket s, bool theirs, std::uint64_t n) : sock(std::move(s)), foreign(theirs), id(n) {}
    tcp::socket sock;
    // curl's own (its resolver's wake-up): watched through a duplicate of ours, so that curl closing
    // its descriptor, and the number coming back for another socket, cannot touch what we watch.
    const bool foreign;
    // Tells this socket's waits from those of an earlier one under the same descriptor number.
    const std::uint64_t id;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT, or 0
    bool reading = false, writing = false;
  };

  void Setup() {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Kept-alive connections shared by every transfer; as many as may be busy at once, so that none
    // is closed only to be opened again by the next request.
    const auto connections = static_cast<long>(std::max<std::size_t>(options.max_connections_per_host, 4));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  }

  void Begin(Request request, std::move_only_function<void(Result)> done) {
    if (closed || multi == nullptr) {
      done(std::unexpected(Error{request.method + " " + (request.error_url.empty() ? request.url : request.error_url) +
                                     ": the HTTP client is closed",
                                 false, true}));
      return;
    }
    auto job = std::make_unique<Job>();
    job->done = std::move(done);
    if (!idle.empty()) {
      job->handle = idle.back();
      idle.pop_back();
    } else {
      job->handle = curl_easy_init();
    }
    if (job->handle == nullptr) {
      job->done(std::unexpected(Error{request.method + " " + (request.error_url.empty() ? request.url : request.error_url) +
                                          ": cannot create a curl handle",
                                      false, true}));
      return;
    }
    if (auto refused = detail::Prepare(job->handle, request, options, job->transfer)) {
      Recycle(job->handle);
      job->done(std::unexpected(std::move(*refused)));
      return;
    }
    CURL* h = job->handle;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_PRIVATE, job.get());
    jobs.emplace(h, std::move(job));
    curl_multi_add_handle(multi, h);  // curl asks for its timer, which starts the transfer
  }

  void Recycle(CURL* h) {
    curl_easy_reset(h);
    if (idle.size() < options.max_idle_handles) idle.push_back(h);
    else curl_easy_cleanup(h);
  }

  // Finished transfers: their outcome goes to their callbacks.
  void Harvest() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      CURLcode rc = m->data.result;
      curl_multi_remove_handle(multi, h);
      auto it = jobs.find(h);
      if (it == jobs.end()) continue;
      auto job = std::move(it->second);
      jobs.erase(it);
      Result result = detail::Finish(h, rc, job->transfer, options);
      Recycle(h);
      job->done(std::move(result));
    }
  }

  void Act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    Harvest();
  }

  void Watch(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    Socket& s = *it->second;
    auto self = shared_from_this();
    if ((s.wanted & CURL_POLL_IN) && !s.reading) {
      s.reading = true;
      s.sock.async_wait(tcp::socket::wait_read, net::bind_executor(strand, [self, fd, id = s.id](boost::system::error_code ec) {
        self->Ready(fd, id, ec, CURL_CSELECT_IN);
      }));
    }
    if ((s.wanted & CURL_POLL_OUT) && !s.writing) {
      s.writing = true;
      s.sock.async_wait(tcp::socket::wait_write, net::bind_executor(strand, [self, fd, id = s.id](boost::system::error_code ec) {
        self->Ready(fd, id, ec, CURL_CSELECT_OUT);
      }));
    }
  }

  void Ready(curl_socket_t fd, std::uint64_t id, boost::system::error_code ec, int event) {
    auto it = sockets.find(fd);
    if (it == sockets.end() || it->second->id != id) return;  // closed meanwhile, maybe the number reused
    Socket& s = *it->second;
    (event == CURL_CSELECT_IN ? s.reading : s.writing) = false;
    if (ec == net::error::operation_aborted) return Watch(fd);
    if (!(s.wanted & (event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    Act(fd, ec ? CURL_CSELECT_ERR : event);
    Watch(fd);
  }

  // ---- curl's callbacks (all inside curl calls made on the strand) --------------------------------

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) {
      if (what == CURL_POLL_REMOVE) return 0;
      boost::system::error_code ec;
      int mine = ::dup(fd);
      if (mine < 0) return -1;
      tcp::socket watched(self->strand);
      watched.assign(tcp::v4(), mine, ec);
      if (ec) {
        ::close(mine);
        return -1;
      }
      it = self->sockets.emplace(fd, std::make_unique<Socket>(std::move(watched), true, ++self->sockets_made)).first;
    }
    Socket& s = *it->second;
    if (what == CURL_POLL_REMOVE) {
      s.wanted = 0;
      boost::system::error_code ignored;
      s.sock.cancel(ignored);
      if (s.foreign) self->sockets.erase(it);  // closes our duplicate
      return 0;
    }
    s.wanted = what;
    self->Watch(fd);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Even 0 goes through the loop: curl must not be re-entered from its own callback.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6))
      return CURL_SOCKET_BAD;
    tcp::socket sock(self->strand);
    boost::system::error_code ec;
    sock.open(address->family == AF_INET ? tcp::v4() : tcp::v6(), ec);
    if (ec) return CURL_SOCKET_BAD;
    curl_socket_t fd = sock.native_handle();
    self->sockets[fd] = std::make_unique<Socket>(std::move(sock), false, ++self->sockets_made);
    return fd;
  }

  static int OnCloseSocket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return ::close(fd);
    boost::system::error_code ignored;
    it->second->sock.close(ignored);  // pending waits end with operation_aborted and find no socket
    self->sockets.erase(it);
    return 0;
  }

  void Close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& [h, job] : pending) {
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
      job->done(std::unexpected(Error{job->transfer.what + ": the HTTP client was closed", false, false}));
    }
    for (CURL* h : idle) curl_easy_cleanup(h);
    idle.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes the kept connections through OnCloseSocket
    multi = nullptr;
    // What is left of curl's own sockets: curl closed (or closes) them, never us.
    for (auto& [fd, sock] : sockets) {
      boost::system::error_code ignored;
      if (!sock->foreign) (void)sock->sock.release(ignored);
    }
    sockets.clear();
  }

  ClientOptions options;
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer timer;
  CURLM* multi = nullptr;
  bool closed = false;
  std::map<CURL*, std::unique_ptr<Job>> jobs;
  std::map<curl_socket_t, std::unique_ptr<Socket>> sockets;  // by curl's descriptor
  std::uint64_t sockets_made = 0;
  std::vector<CURL*> idle;
};

AsyncClient::AsyncClient(net::io_context& io, ClientOptions options)
    : io_(io), impl_(std::make_shared<Impl>(io, std::move(options))) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->Setup();
}

AsyncClient::~AsyncClient() {
  // On the strand when the loop runs; at once when it has stopped (nothing else touches the client).
  auto impl = impl_;
  if (!io_.stopped() && !impl->strand.running_in_this_thread()) {
    std::promise<void> closed;
    auto done = closed.get_future();
    net::post(impl->strand, [impl, &closed] {
      impl->Close();
      closed.set_value();
    });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
  }
  impl->Close();
  curl_global_cleanup();
}

void AsyncClient::Start(Request request, std::move_only_function<void(Result)> done) {
  net::post(impl_->strand, [impl = impl_, request = std::move(request), done = std::move(done)]() mutable {
    impl->Begin(std::move(request), std::move(done));
  });
}

}  // namespace fcb::http
