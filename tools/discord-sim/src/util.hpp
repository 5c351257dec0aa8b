#pragma once
// Text helpers of the simulator's protocol logic (no sockets, no model).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::detail {

std::uint64_t ToU64(std::string_view s);  // 0 when not a number
std::string JsonQuote(std::string_view s);
std::size_t Utf8Length(std::string_view s);
// The path's segments, empty ones skipped.
std::vector<std::string> Split(std::string_view path);
std::string PercentDecode(std::string_view s);
// The value of the first `key` in a query string ("a=1&b=2"), empty when absent.
std::string QueryParam(std::string_view query, std::string_view key);
// The query of a request target, empty when it has none.
std::string QueryOf(std::string_view target);

}  // namespace sim::detail
