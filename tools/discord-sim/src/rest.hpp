#pragma once
// REST internals shared by the pipeline (rest.cpp) and the routes (rest_routes.cpp,
// rest_commands.cpp). Everything here runs with the simulator's lock held.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_impl.hpp"

namespace sim::detail {

RestAnswer Err(int status, int code, std::string_view message);
// Discord's 50035 with the field's errors nested by its path ("data.content"); "_errors" for the body.
RestAnswer FormError(std::string_view field, std::string_view err_code, std::string_view message);

// A request that got past the limits, on its way to its route.
struct RestCall {
  Simulator::Impl& sim;
  RestRequest& req;
  const std::vector<std::string>& seg;  // the path under /api/v9, percent-decoded
  const nlohmann::json& body;           // parsed for POST, PUT and PATCH, null otherwise
  Simulator::Impl::InteractionState* interaction = nullptr;  // the webhook's, once its guard let it through
};

using Handler = RestAnswer (*)(RestCall&);
// What every method of a route checks first (whose application, whose webhook token).
using Guard = std::optional<RestAnswer> (*)(RestCall&);

// `pattern` is relative to /api/v9: "*" one segment, a trailing "**" the rest. Rows of one pattern
// are adjacent and share its guard; a pattern without a row for the method answers 405.
struct RouteRow {
  std::string_view method;  // "*": any
  std::string_view pattern;
  Handler handler;
  Guard guard = nullptr;
};

// Application commands (rest_commands.cpp), for the route table in rest_routes.cpp.
std::optional<RestAnswer> CommandScope(RestCall& call);
RestAnswer ListCommands(RestCall& call);
RestAnswer PutCommands(RestCall& call);
RestAnswer GetCommand(RestCall& call);
RestAnswer DeleteCommand(RestCall& call);

// The first route whose pattern matches answers: its guard, then the row for the method.
RestAnswer Dispatch(RestCall& call);

}  // namespace sim::detail
