/*
 * Answers the upgrade request, then carries gateway messages between the client and
 * Simulator::Impl until one side closes. Start leads to OnOpen, which registers the connection and
 * starts the loop of DoRead and Parse; whole messages go to OnGatewayMessage. Outgoing payloads
 * pass from Send through inbox_ to Pump, queue_ and DoWrite. Send, Close and Abort post their work
 * to the stream's executor, where the rest runs, so inbox_mu_ guards only inbox_ and
 * drain_scheduled_. Shut closes the socket, which fails the pending read, and that leads to Finish
 * and the report to OnGatewayClosed.
 */
#pragma once
// The gateway's WebSocket, on an HTTP/1.1 connection that asked for the upgrade; included by
// http1_session.cpp only. Outgoing messages are compressed by the connection's GatewayCompressor.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "gateway_compress.hpp"
#include "net.hpp"

namespace sim::detail {

namespace http = beast::http;

// The WebSocket side is framed here rather than by Beast so that every frame queued while a write was
// in flight goes out in one gathered write: that is what lets the simulator push far more dispatches
// per second than a client can take in. Client frames are parsed per RFC 6455 (masked, fragmented,
// control frames answered).
template <class Stream>
class WsSession : public Link, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // leftover becomes the start of rbuf_, so frames that came in together with the upgrade request
  // are parsed before the first read.
  WsSession(Stream&& stream, Simulator::Impl& impl, std::string leftover)
      : stream_(std::move(stream)), impl_(impl), timer_(stream_.get_executor()), rbuf_(std::move(leftover)) {}

  void Start(http::request<http::string_body> req) {
    beast::get_lowest_layer(stream_).expires_never();
    std::string key(req[http::field::sec_websocket_key]);
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(11);
    // A refused upgrade gets a 400 and never reaches OnOpen, so Impl hears nothing of it.
    if (key.empty() || req[http::field::sec_websocket_version] != "13") {
      res->result(http::status::bad_request);
      res->keep_alive(false);
      // The handler holds res because the message must outlive the asynchronous write.
      http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code, std::size_t) {});
      return;
    }
    res->result(http::status::switching_protocols);
    res->set(http::field::upgrade, "websocket");
    res->set(http::field::connection, "Upgrade");
    res->set(http::field::sec_websocket_accept, AcceptKey(key));
    res->set(http::field::server, "cloudflare");
    target_ = std::string(req.target());
    host_ = std::string(req[http::field::host]);
    After(stream_.get_executor(), impl_.opt.rtt, [self = this->shared_from_this(), res] {
      http::async_write(self->stream_, *res, [self, res](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->OnOpen();
      });
    });
  }

  // Only the first Send since the last Pump posts one. A thousand calls made before the executor
  // gets to it cost a single post, and their frames are gathered together.
  void Send(std::shared_ptr<const std::string> payload, bool dispatch, bool binary, Coding coding) override {
    {
      std::lock_guard lk(inbox_mu_);
      inbox_.push_back({std::move(payload), dispatch, binary, coding, 0});
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Pump(); });
  }

  void Close(int code, std::string reason) override {
    net::post(stream_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
      self->QueueClose(code, reason);
    });
  }

  void Abort() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      // Set before Shut, so that the read error caused by closing the socket is reported as an
      // abort even if close frames had been exchanged.
      self->aborted_by_us_ = true;
      self->Shut();
    });
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> payload;
    bool dispatch, binary;
    Coding coding;
    int opcode;  // 0: text/binary from the flags; otherwise a control opcode
  };

  // The proof RFC 6455 asks for: SHA-1 over the key and a fixed GUID, in Base64. The 20 digest
  // bytes become 28 characters plus a terminating zero, which fits out.
  static std::string AcceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

  void OnOpen() {
    compressor_ = MakeGatewayCompressor(QueryParam(QueryOf(target_), "compress"));
    open_ = true;
    // id_ must be set before Parse runs, because Parse passes it on with each message.
    id_ = impl_.OnGatewayOpen(this->shared_from_this(), target_, host_);
    if (!rbuf_.empty()) Parse();
    if (!shut_) DoRead();
  }

  // ---- reading ----
  void DoRead() {
    if (shut_) return;
    std::size_t old = rbuf_.size();
    // Grows the buffer by 64 KiB for the read; the handler cuts it back to the bytes that arrived.
    // Parse runs only between reads, so the data pointer stays valid meanwhile.
    rbuf_.resize(old + 65536);
    stream_.async_read_some(net::buffer(rbuf_.data() + old, 65536),
                            [self = this->shared_from_this(), old](beast::error_code ec, std::size_t n) {
                              self->rbuf_.resize(old + n);
                              if (ec) return self->OnReadError();
                              self->Parse();
                              self->DoRead();
                            });
  }

  void OnReadError() {
    // Without a close frame in either direction the connection was simply dropped, which counts as
    // an abort.
    bool aborted = !close_received_ && !close_sent_;
    Finish(aborted || aborted_by_us_);
  }

  void Finish(bool aborted) {
    // Finish can be reached from Parse, when the client answers our close, and again when the
    // pending read fails after Shut. The flag keeps the report to one.
    if (finished_) return;
    finished_ = true;
    Shut();
    impl_.OnGatewayClosed(id_, client_code_, aborted);
  }

  void Protocol(int code) {
    QueueClose(code, "protocol error");
  }

  // Consumes complete frames only. Each break leaves rpos_ at the start of the unfinished frame,
  // whose header is decoded afresh once more bytes have arrived.
  void Parse() {
    for (;;) {
      if (close_received_ || shut_) return;
      const auto* b = reinterpret_cast<const unsigned char*>(rbuf_.data()) + rpos_;
      std::size_t avail = rbuf_.size() - rpos_;
      if (avail < 2) break;
      bool fin = b[0] & 0x80;
      int opcode = b[0] & 0x0F;
      bool masked = b[1] & 0x80;
      std::uint64_t len = b[1] & 0x7F;
      std::size_t hdr = 2;
      // 126 announces a 16-bit length and 127 a 64-bit one, both big-endian. The bytes 1 and 0
      // after 126 give 256 with a header of 4 bytes.
      if (len == 126) {
        if (avail < 4) break;
        len = (std::uint64_t(b[2]) << 8) | b[3];
        hdr = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        hdr = 10;
      }
      // No extension was negotiated, so the reserved bits must be zero, and a client has to mask
      // its frames. 1002 is the protocol error code.
      if ((b[0] & 0x70) || !masked) return Protocol(1002);
      // Checked before the sum on the next line, which a huge length could wrap around. The limit
      // is 64 MiB, and 1009 means too big.
      if (len > (64u << 20)) return Protocol(1009);
      if (avail < hdr + 4 + len) break;
      const unsigned char* mask = b + hdr;
      std::string payload(reinterpret_cast<const char*>(b + hdr + 4), static_cast<std::size_t>(len));
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      rpos_ += hdr + 4 + static_cast<std::size_t>(len);
      if (opcode >= 8) {
        // Control frames may not be fragmented or carry more than 125 bytes.
        if (!fin || len > 125) return Protocol(1002);
        if (opcode == 8) {
          close_received_ = true;
          // The code comes first, high byte first: 0x0F 0xA0 is 4000. 1005 stands for a close
          // without a code and may not be sent, so the echo is empty in that case.
          if (payload.size() >= 2)
            client_code_ = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
          else
            client_code_ = 1005;
          if (close_sent_) return Finish(false);  // the answer to our close
          // Echo the code, then drop the TCP connection once the echo is out.
          std::string echo = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
          Enqueue({std::make_shared<const std::string>(std::move(echo)), false, false, Coding::kAsIs, 8});
          // Setting these after Enqueue is fine even if it starts the write, as the completion
          // handler never runs inside the call that starts it.
          close_sent_ = true;
          shut_after_write_ = true;
          return;
        }
        // A ping is answered by a pong with the same payload. Control frames may arrive between
        // fragments, so message_ and in_message_ are left untouched.
        if (opcode == 9) Enqueue({std::make_shared<const std::string>(std::move(payload)), false, false, Coding::kAsIs, 10});
        continue;
      }
      // A continuation needs a message in progress, and a text or binary frame needs that there is
      // none.
      if (opcode == 0) {
        if (!in_message_) return Protocol(1002);
      } else if (opcode == 1 || opcode == 2) {
        if (in_message_) return Protocol(1002);
        in_message_ = true;
        message_.clear();
      } else {
        return Protocol(1002);
      }
      message_ += payload;
      if (fin) {
        in_message_ = false;
        std::string text = std::move(message_);
        message_.clear();
        // After our close has been queued messages are dropped, but parsing goes on to find the
        // client's answer.
        if (!close_sent_) impl_.OnGatewayMessage(id_, std::move(text));
      }
    }
    // Parsed bytes are removed once after the loop, which avoids shifting the buffer for every
    // frame.
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
  }

  // ---- writing ----
  void Enqueue(Out o) {
    queue_.push_back(std::move(o));
    if (!writing_) DoWrite();
  }

  void Pump() {
    {
      std::lock_guard lk(inbox_mu_);
      // Cleared under the same lock that empties the inbox, so a later Send posts a new Pump and
      // no payload is left behind.
      drain_scheduled_ = false;
      // Nothing may follow a close frame, so payloads that come after it are discarded.
      if (!close_sent_ && !shut_)
        for (auto& o : inbox_) queue_.push_back(std::move(o));
      inbox_.clear();
    }
    if (!writing_) DoWrite();
  }

  void QueueClose(int code, const std::string& reason) {
    if (close_sent_ || shut_) return;
    std::string p;
    p += static_cast<char>((code >> 8) & 0xFF);
    p += static_cast<char>(code & 0xFF);
    // A control payload holds at most 125 bytes and the code takes 2, which leaves 123 for the
    // reason.
    p += reason.substr(0, 123);
    Pump();  // frames queued before the close still go out first
    // Must come after Pump, which throws the inbox away once this is set.
    close_sent_ = true;
    Enqueue({std::make_shared<const std::string>(std::move(p)), false, false, Coding::kAsIs, 8});
  }

  // Writes an unmasked header with the final-fragment bit set, as a server sends it. A length of
  // 300 becomes the bytes 126, 1 and 44.
  static void Header(std::string& h, int opcode, std::size_t len) {
    h += static_cast<char>(0x80 | opcode);
    if (len < 126) {
      h += static_cast<char>(len);
    } else if (len < 65536) {
      h += static_cast<char>(126);
      h += static_cast<char>((len >> 8) & 0xFF);
      h += static_cast<char>(len & 0xFF);
    } else {
      h += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xFF);
    }
  }

  void DoWrite() {
    if (shut_) return;
    if (queue_.empty()) {
      writing_ = false;
      // Reached only with an empty queue, so the echo of the client's close has been written by
      // then.
      if (shut_after_write_) Shut();
      return;
    }
    writing_ = true;
    // Everything queued (up to a few MiB) goes out in one contiguous write.
    wbuf_.clear();
    batch_dispatches_ = 0;
    std::size_t n = 0;
    bool wrote_close = false;
    // The size is checked before a frame is added, so the batch may exceed 4 MiB by the last one.
    for (; n < queue_.size() && (n == 0 || wbuf_.size() < (4u << 20)); ++n) {
      Out& o = queue_[n];
      int opcode = o.opcode ? o.opcode : (o.binary ? 2 : 1);
      // Payloads are compressed here, in the order they are written, because the compressor
      // belongs to the whole connection. The result goes out as a binary frame; control frames
      // stay uncompressed.
      if (compressor_ && o.coding != Coding::kAsIs && o.opcode == 0) {
        std::string z = o.coding == Coding::kSplice ? compressor_->Splice(*o.payload) : compressor_->Compress(*o.payload);
        Header(wbuf_, 2, z.size());
        wbuf_ += z;
      } else {
        Header(wbuf_, opcode, o.payload->size());
        wbuf_ += *o.payload;
      }
      if (o.dispatch) ++batch_dispatches_;
      if (opcode == 8) wrote_close = true;
    }
    net::async_write(stream_, net::buffer(wbuf_), [self = this->shared_from_this(), n, wrote_close](beast::error_code ec, std::size_t) {
      if (ec || self->shut_) {
        self->writing_ = false;
        self->queue_.clear();
        return;
      }
      // Counted only after a successful write. Relaxed order is enough for a counter that
      // publishes no other data.
      self->impl_.dispatches_sent.fetch_add(self->batch_dispatches_, std::memory_order_relaxed);
      // Frames queued during the write were added at the back, so the first n are exactly those
      // written.
      self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(n));
      if (wrote_close && !self->shut_after_write_) {
        // Wait a little for the client's answer, then drop the connection anyway.
        self->timer_.expires_after(std::chrono::seconds(3));
        // Shut cancels the timer, and the handler then gets an error and does nothing.
        self->timer_.async_wait([self](beast::error_code e) {
          if (!e) self->Shut();
        });
      }
      self->DoWrite();
    });
  }

  // Safe to call repeatedly, as shut_ lets only the first call through. It reports nothing itself:
  // the read that fails on the closed socket does that through Finish.
  void Shut() {
    if (shut_) return;
    shut_ = true;
    timer_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    {
      std::lock_guard lk(inbox_mu_);
      inbox_.clear();
    }
    if (!writing_) queue_.clear();  // an in-flight write still points into the queue
  }

  Stream stream_;
  Simulator::Impl& impl_;
  net::steady_timer timer_;
  std::string target_, host_;
  std::uint64_t id_ = 0;
  bool open_ = false;
  // reading
  std::string rbuf_;
  // Start of the first byte in rbuf_ that hasn't been parsed.
  std::size_t rpos_ = 0;
  bool in_message_ = false;
  std::string message_;
  bool close_received_ = false;
  // Stays empty when the client sent no close frame.
  std::optional<int> client_code_;
  // writing
  std::mutex inbox_mu_;
  std::deque<Out> inbox_;
  bool drain_scheduled_ = false;
  std::deque<Out> queue_;
  // True while an async_write is in flight; it keeps a second one from starting and wbuf_ from
  // being changed under the first.
  bool writing_ = false;
  std::string wbuf_;
  std::size_t batch_dispatches_ = 0;
  bool close_sent_ = false;
  bool shut_after_write_ = false;
  bool shut_ = false;
  bool finished_ = false;
  bool aborted_by_us_ = false;
  std::unique_ptr<GatewayCompressor> compressor_;  // none without transport compression
};

}  // namespace sim::detail
