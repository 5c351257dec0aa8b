#pragma once
// The wire forms of the REST calls: path segments, request bodies, answers and error texts.

#include <string>
#include <string_view>
#include <vector>

#include "discord/types/error.hpp"
#include "discord/types/model.hpp"
#include "discord/rest/api.hpp"

namespace fcb::discord::rest {


// `HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0}`: status, reason phrase and
// Discord's body (cut when very long); `code` from the body's JSON when it has one.
ApiError HttpError(long status, std::string_view reason, std::string_view body);

// Request bodies, compact JSON.
// Type, name and description; for a global registration also where each may be used: Discord takes
// integration_types and contexts "only for globally-scoped commands".
std::string EncodeCommands(const std::vector<ApplicationCommand>& commands, bool global = true);
std::string EncodeMessage(const MessageSend& message);
std::string EncodeInteractionResponse(const InteractionResponse& response);
std::string EncodeRecipient(std::string_view recipient_id);

// Answers; an error names what could not be read.
Result<User> DecodeUser(std::string_view body);
Result<GatewayBot> DecodeGatewayBot(std::string_view body);
Result<std::vector<ApplicationCommand>> DecodeCommands(std::string_view body);
Result<Channel> DecodeChannel(std::string_view body);
Result<Message> DecodeMessage(std::string_view body);

}  // namespace fcb::discord::rest
