#include "http/h1.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace fcb::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

net::awaitable<H1Outcome> ExchangeH1(Connection& c, const std::string& wire, bool head, std::size_t max_body,
                                     Clock::time_point deadline) {
  H1Outcome out;
  out.attempt.reused = c.carried_answer;
  auto fail = [&](error_code ec, std::string why) {
    out.attempt.timed_out = ec == boost::beast::error::timeout;
    out.why = std::move(why);
    return std::move(out);
  };
  c.Lowest().expires_at(deadline);
  error_code ec;
  const std::size_t written = co_await c.With([&](auto& stream) {
    return net::async_write(stream, net::buffer(wire), net::redirect_error(net::use_awaitable, ec));
  });
  out.attempt.written = written > 0;
  if (ec) co_return fail(ec, "connection lost while sending: " + ec.message());

  std::size_t interim = 0;
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(max_body);
    if (head) parser.skip(true);
    out.attempt.answer_began = out.attempt.answer_began || c.buffer.size() > 0;
    // The header alone first: Beast checks a Content-Length against the body limit only when the
    // header is parsed on its own, not in the eager parse a whole-message read does.
    const std::size_t header_bytes = co_await c.With([&](auto& stream) {
      return bhttp::async_read_header(stream, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
    });
    out.attempt.answer_began = out.attempt.answer_began || parser.got_some();
    if (!ec) {
      const unsigned status = parser.get().result_int();
      if (status >= 100 && status < 200 && status != 101) {  // interim: the answer follows
        interim += header_bytes;
        if (interim > kMaxHeaderBytes) co_return fail(ec, "interim answers larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
        continue;
      }
      co_await c.With([&](auto& stream) {
        return bhttp::async_read(stream, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
      });
    }
    if (ec == bhttp::error::body_limit) co_return fail(ec, "response body larger than " + std::to_string(max_body) + " bytes");
    if (ec == boost::beast::error::timeout) co_return fail(ec, "timed out");
    if (ec) co_return fail(ec, (out.attempt.answer_began ? "invalid or cut answer: " : "no answer: ") + ec.message());

    auto& message = parser.get();
    Response response;
    response.status = static_cast<long>(message.result_int());
    response.reason = std::string(message.reason());
    response.headers.reserve(16);
    for (const auto& field : message)
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    response.body = std::move(message.body());
    // Bytes past the answer's end (a body longer than its length, a 204 with a body, a stray line)
    // would be read as the next request's answer: such a connection carries nothing more.
    out.keep = parser.keep_alive() && c.buffer.size() == 0 && response.status != 101;
    out.response = std::move(response);
    c.carried_answer = true;
    c.Lowest().expires_never();
    co_return out;
  }
}

}  // namespace fcb::http
