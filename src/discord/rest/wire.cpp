/*
 * Converts between JSON bodies and the REST types, and turns failed answers into errors. The
 * encoders build ordered nlohmann JSON and serialize it through one dump helper; the decoders
 * parse with simdjson, reject a body of the wrong shape or without its identifying field, and let
 * other fields fall back to defaults. Decoded text is copied into the results, since simdjson's
 * views die with the parser local to each decoder.
 */
#include "discord/rest/wire.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace fcb::discord::rest {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::element;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxBodyInError = 2000;
// A body that is not JSON is an edge's or a proxy's page, not Discord's answer: its first words say
// enough (an HTML 502 page's title), and the rest would only fill the log.
constexpr std::size_t kMaxTextBodyInError = 200;

// At most `max` bytes of `text`, not ending inside a UTF-8 character.
std::string_view Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte to be dropped; while it is a continuation byte the cut would split a
  // character, so n moves back to the lead byte. With max 200 and a three-byte character at 199 to
  // 201, n ends at 199 and the whole character goes.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

// Fallback for answers without a reason phrase, as HTTP/2 has none; an unlisted status gives an
// empty text and the message then shows the number alone.
std::string_view StandardReason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A missing key, a null and a value that is not a string all read as empty, which is why the
// decoders test for an empty ID or URL instead of a missing one.
std::string Str(element e, const char* key) {
  std::string_view v;
  if (e[key].get(v) == SUCCESS) return std::string(v);
  return {};
}

// Takes JSON integers only: "5" in quotes, 5.0 or a number beyond 64 bits gives nullopt.
std::optional<std::int64_t> Int(element e, const char* key) {
  std::int64_t v = 0;
  if (e[key].get(v) == SUCCESS) return v;
  return std::nullopt;
}

// A value outside 32 bits takes the fallback instead of being truncated: 4294967297 would
// otherwise turn into 1.
int SmallInt(element e, const char* key, int fallback) {
  auto v = Int(e, key);
  return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : fallback;
}

ApiError BadAnswer(std::string_view what) {
  return ApiError::Other("unexpected answer from Discord: " + std::string(what));
}

// Parses `body` into `doc`; the parser owns the document, so both live with the caller.
bool Parse(simdjson::dom::parser& parser, std::string_view body, element& doc) {
  return parser.parse(body.data(), body.size()).get(doc) == SUCCESS;
}

// Requires no field: absent texts stay empty and an absent type reads as 1.
ApplicationCommand CommandFrom(element e) {
  ApplicationCommand c;
  c.id = Str(e, "id");
  c.application_id = Str(e, "application_id");
  c.guild_id = Str(e, "guild_id");
  c.type = SmallInt(e, "type", 1);
  c.name = Str(e, "name");
  c.description = Str(e, "description");
  c.version = Str(e, "version");
  return c;
}

// `content` is written even when empty, so the object made here is never empty.
Json MessageJson(const MessageSend& message) {
  Json j;
  j["content"] = message.content;
  if (message.allowed_mentions) {
    Json mentions;
    // Written whatever it holds: to Discord an empty list means that no mentions are parsed from
    // the content, while leaving out allowed_mentions allows them all.
    mentions["parse"] = message.allowed_mentions->parse;
    if (!message.allowed_mentions->users.empty()) mentions["users"] = message.allowed_mentions->users;
    j["allowed_mentions"] = std::move(mentions);
  }
  return j;
}

// Invalid UTF-8 in outside text is replaced instead of throwing.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// A 404 with no reason and the body {"code":10003} gives "HTTP 404 Not Found, {"code":10003}" and
// code 10003. A body that is not a JSON object, or has no usable code, gives code 0.
ApiError HttpError(long status, std::string_view reason, std::string_view body) {
  if (reason.empty()) reason = StandardReason(status);
  std::string message = "HTTP ";
  message += std::to_string(status);
  if (!reason.empty()) {
    message += ' ';
    message += reason;
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  simdjson::dom::parser parser;
  element doc;
  const bool json = Parse(parser, body, doc);
  const int code = json && doc.is_object() ? SmallInt(doc, "code", 0) : 0;
  if (!body.empty()) {
    // The log escapes what is left of line breaks and control characters.
    const std::size_t max = json ? kMaxBodyInError : kMaxTextBodyInError;
    message += ", ";
    message += Cut(body, max);
    // Sizes are those after trailing blanks were removed. A 5000-byte HTML page is cut to at most
    // 200 bytes and ends in "... (5000 bytes, not JSON)".
    if (body.size() > max) {
      message += "...";
      if (!json) message += " (" + std::to_string(body.size()) + " bytes, not JSON)";
    }
  }
  return ApiError::Refused(std::move(message), static_cast<int>(status), code);
}

std::string EncodeCommands(const std::vector<ApplicationCommand>& commands, bool global) {
  // Starts as an array so that no commands encode as "[]"; a default Json would dump as "null".
  Json list = Json::array();
  for (const ApplicationCommand& c : commands) {
    Json j;
    j["type"] = c.type;
    j["name"] = c.name;
    j["description"] = c.description;
    // Discord takes these two fields on global commands only; empty lists are left out so that its
    // defaults apply.
    if (global && !c.integration_types.empty()) j["integration_types"] = c.integration_types;
    if (global && !c.contexts.empty()) j["contexts"] = c.contexts;
    list.push_back(std::move(j));
  }
  return Dump(list);
}

std::string EncodeMessage(const MessageSend& message) { return Dump(MessageJson(message)); }

std::string EncodeInteractionResponse(const InteractionResponse& response) {
  Json j;
  j["type"] = response.type;
  // A deferred response carries no message, only its flags (ephemeral is the one Discord takes).
  constexpr int kDeferredMessage = 5;
  // Type 5 with flags 64 gives {"type":5,"data":{"flags":64}}, and without flags just {"type":5}.
  // Other types always get `data`, because MessageJson writes the content.
  Json data = response.type == kDeferredMessage ? Json::object() : MessageJson(response.data);
  if (response.flags) data["flags"] = *response.flags;
  if (!data.empty()) j["data"] = std::move(data);
  return Dump(j);
}

std::string EncodeRecipient(std::string_view recipient_id) {
  Json j;
  j["recipient_id"] = std::string(recipient_id);
  return Dump(j);
}

Result<User> DecodeUser(std::string_view body) {
  simdjson::dom::parser parser;
  element doc;
  if (!Parse(parser, body, doc) || !doc.is_object() || Str(doc, "id").empty()) return std::unexpected(BadAnswer("not a user"));
  User u;
  u.id = Str(doc, "id");
  u.username = Str(doc, "username");
  bool bot = false;
  if (doc["bot"].get(bot) == SUCCESS) u.bot = bot;
  return u;
}

// Only the URL is required; a missing shard count reads as 1.
Result<GatewayBot> DecodeGatewayBot(std::string_view body) {
  simdjson::dom::parser parser;
  element doc;
  if (!Parse(parser, body, doc) || !doc.is_object() || Str(doc, "url").empty())
    return std::unexpected(BadAnswer("gateway/bot without a url"));
  GatewayBot g;
  g.url = Str(doc, "url");
  g.shards = SmallInt(doc, "shards", 1);
  element limit;
  // Without this object the GatewayBot defaults stand. Inside it, a missing total or remaining
  // reads as 0, and reset_after keeps 64 bits.
  if (doc["session_start_limit"].get(limit) == SUCCESS && limit.is_object()) {
    g.session_start_total = SmallInt(limit, "total", 0);
    g.session_start_remaining = SmallInt(limit, "remaining", 0);
    g.session_start_reset_after_ms = Int(limit, "reset_after").value_or(0);
    g.max_concurrency = SmallInt(limit, "max_concurrency", 1);
  }
  return g;
}

// An empty array is a valid answer and gives an empty vector, but one element that is not an
// object fails the whole list.
Result<std::vector<ApplicationCommand>> DecodeCommands(std::string_view body) {
  simdjson::dom::parser parser;
  element doc;
  simdjson::dom::array list;
  if (!Parse(parser, body, doc) || doc.get(list) != SUCCESS) return std::unexpected(BadAnswer("not a list of commands"));
  std::vector<ApplicationCommand> out;
  for (element e : list) {
    if (!e.is_object()) return std::unexpected(BadAnswer("not a list of commands"));
    out.push_back(CommandFrom(e));
  }
  return out;
}

Result<Channel> DecodeChannel(std::string_view body) {
  simdjson::dom::parser parser;
  element doc;
  if (!Parse(parser, body, doc) || !doc.is_object() || Str(doc, "id").empty()) return std::unexpected(BadAnswer("not a channel"));
  return Channel{Str(doc, "id"), SmallInt(doc, "type", 0)};
}

// Only the ID is checked; a missing channel_id or content comes back as an empty string.
Result<Message> DecodeMessage(std::string_view body) {
  simdjson::dom::parser parser;
  element doc;
  if (!Parse(parser, body, doc) || !doc.is_object() || Str(doc, "id").empty()) return std::unexpected(BadAnswer("not a message"));
  return Message{Str(doc, "id"), Str(doc, "channel_id"), Str(doc, "content")};
}

}  // namespace fcb::discord::rest
