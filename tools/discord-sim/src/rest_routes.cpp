// REST routes: the table (method + pattern -> handler) and the handlers of everything but
// application commands (rest_commands.cpp). Faults and limits are applied around the table, in
// rest.cpp; a handler only does its route's work.

#include <algorithm>
#include <iterator>
#include <set>

#include "rest.hpp"

namespace sim::detail {

using nlohmann::json;
using Impl = Simulator::Impl;

namespace {

// Picks a handler for a parsed request by path pattern and method, and answers the user, gateway,
// interaction, webhook, DM and channel routes from the simulator's state. Dispatch takes the first
// matching pattern, runs its guard, then looks for the method among the adjacent rows of that
// pattern. Guards and checks return an answer to refuse and nullopt to go on. An interaction is
// first acknowledged through its callback, which sets the original message's id and the loading
// flag; the webhook routes depend on that state and reach it through the call's `interaction`,
// which WebhookGuard sets.
RestAnswer NotFound() { return Err(404, 0, "404: Not Found"); }

// ---- messages: the checks of every message-creating route ------------------------------------------

// allowed_mentions [MSG "Allowed Mentions Object"]: a kind in `parse` excludes its id list (an empty
// or null list is fine), and a list holds at most 100 ids.
std::optional<RestAnswer> MentionsCheck(const json& data, const std::string& field) {
  if (!data.is_object() || !data.contains("allowed_mentions") || data["allowed_mentions"].is_null())
    return std::nullopt;
  const json& am = data["allowed_mentions"];
  if (!am.is_object()) return FormError(field, "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
  // A missing or malformed `parse` counts as an empty array, which excludes nothing below.
  const json parse = am.contains("parse") && am["parse"].is_array() ? am["parse"] : json::array();
  for (std::string kind : {"users", "roles"}) {
    if (!am.contains(kind) || am[kind].is_null()) continue;
    const json& ids = am[kind];
    if (!ids.is_array()) return FormError(field + "." + kind, "BASE_TYPE_ARRAY", "Must be an array.");
    if (ids.size() > 100) return FormError(field + "." + kind, "BASE_TYPE_MAX_LENGTH", "Must be 100 or fewer in length.");
    if (!ids.empty() && std::find(parse.begin(), parse.end(), json(kind)) != parse.end())
      return FormError(field, "MESSAGE_ALLOWED_MENTIONS_PARSE_EXCLUSIVE",
                       "parse:[\"" + kind + "\"] and " + kind + ": [ids...] are mutually exclusive.");
  }
  return std::nullopt;
}

// `at` is where the message's fields sit in the body, for the error's field path.
std::optional<RestAnswer> ContentCheck(const json& data, const std::string& at = {}) {
  bool has_content = data.is_object() && data.contains("content") && data["content"].is_string() &&
                     !data["content"].get<std::string>().empty();
  // Empty lists and null count as absent, so "embeds": [] alone is still an empty message, while a
  // poll only has to be present.
  bool has_other = data.is_object() && ((data.contains("embeds") && !data["embeds"].empty()) ||
                                        (data.contains("components") && !data["components"].empty()) ||
                                        (data.contains("sticker_ids") && !data["sticker_ids"].empty()) ||
                                        data.contains("poll"));
  if (data.is_object() && data.contains("content") && !data["content"].is_string() && !data["content"].is_null())
    return FormError(at + "content", "STRING_TYPE_CONVERT", "Could not interpret value as string.");
  if (has_content && Utf8Length(data["content"].get<std::string>()) > 2000)
    return FormError(at + "content", "BASE_TYPE_MAX_LENGTH", "Must be 2000 or fewer in length.");
  if (auto e = MentionsCheck(data, at + "allowed_mentions")) return e;
  // A body that is not an object ends here too, because neither test above found anything in it.
  // After a nullopt the callers can therefore treat the body as an object.
  if (!has_content && !has_other) return Err(400, 50006, "Cannot send an empty message");
  return std::nullopt;
}

// ---- users and the gateway ---------------------------------------------------------------------

RestAnswer GetMe(RestCall& c) {
  const Options& opt = c.sim.opt;
  json u = json::parse(c.sim.UserJson(opt.bot_user.id, opt.bot_user.username, true));
  u["verified"] = true;
  u["mfa_enabled"] = false;
  u["flags"] = 0;
  u["locale"] = "en-US";
  u["premium_type"] = 0;
  u["email"] = nullptr;
  u["bio"] = "";
  u["banner"] = nullptr;
  u["accent_color"] = nullptr;
  return {200, {}, u.dump(), Ms(0)};
}

RestAnswer GetGatewayBot(RestCall& c) {
  Impl& I = c.sim;
  // Renewed first, so that `remaining` and `reset_after` below describe the budget as it stands at
  // this request.
  I.RenewSessionStarts(c.req.time);
  json g = {{"url", I.GatewayUrl()},
            {"shards", I.RecommendedShards()},
            {"session_start_limit",
             {{"total", I.opt.session_start_total},
              {"remaining", I.opt.session_start_remaining},
              {"reset_after", std::chrono::duration_cast<Ms>(I.session_starts_renew - c.req.time).count()},
              {"max_concurrency", I.opt.max_concurrency}}}};
  return {200, {}, g.dump(), Ms(0)};
}

RestAnswer GetGateway(RestCall& c) { return {200, {}, json({{"url", c.sim.GatewayUrl()}}).dump(), Ms(0)}; }

// ---- interaction callbacks -----------------------------------------------------------------------

CallbackInfo ReadCallback(const RestCall& c) {
  // Only copies what has the right type and judges nothing, so that a refused callback can still
  // be recorded with what it contained.
  CallbackInfo cb;
  cb.interaction_id = c.seg[1];
  cb.body = c.req.body;
  cb.time = c.req.time;
  const json& body = c.body;
  if (body.is_object()) {
    if (body.contains("type") && body["type"].is_number_integer()) cb.type = body["type"];
    if (body.contains("data") && body["data"].is_object()) {
      const auto& dd = body["data"];
      if (dd.contains("content") && dd["content"].is_string()) cb.content = dd["content"];
      if (dd.contains("flags") && dd["flags"].is_number_integer()) cb.flags = dd["flags"].get<int>();
    }
  }
  return cb;
}

// Why Discord refuses the callback, if it does.
std::optional<RestAnswer> RefuseCallback(RestCall& c, const CallbackInfo& cb) {
  Impl& I = c.sim;
  auto it = I.interactions.find(c.seg[1]);
  // An unknown id and a wrong token get the same answer.
  if (it == I.interactions.end() || it->second.token != c.seg[2]) return Err(404, 10062, "Unknown interaction");
  auto& in = it->second;
  // Tested before the deadline, so a late second callback is told 40060 and not 10062.
  if (in.acknowledged) return Err(400, 40060, "Interaction has already been acknowledged.");
  // Discord's clock runs from its send to its receipt: half an RTT before `created` is seen and half
  // an RTT after the request is recorded here.
  if (c.req.time - in.created + I.opt.rtt > I.opt.interaction_deadline) return Err(404, 10062, "Unknown interaction");
  static const std::set<int> kTypes = {1, 4, 5, 6, 7, 8, 9, 10, 12};
  if (!c.body.is_object() || !kTypes.count(cb.type))
    return FormError("type", "BASE_TYPE_CHOICES", "Value must be one of {1, 4, 5, 6, 7, 8, 9, 10, 12}.");
  if (cb.type == 4 || cb.type == 7) {
    if (!c.body.contains("data")) return Err(400, 50006, "Cannot send an empty message");
    if (auto e = ContentCheck(c.body["data"], "data.")) return e;
  }
  // Bit 64 is the only flag a type 5 response may carry: 64 passes, while 68 leaves 68 & ~64 = 4
  // and is refused.
  if (cb.type == 5 && cb.flags && (*cb.flags & ~64))
    return FormError("data.flags", "INTERACTION_RESPONSE_INVALID_FLAGS", "Invalid flags");
  // Set only when nothing was refused; AcceptCallback dereferences it without a check.
  c.interaction = &in;
  return std::nullopt;
}

RestAnswer AcceptCallback(RestCall& c, const CallbackInfo& cb) {
  Impl& I = c.sim;
  auto& in = *c.interaction;
  in.acknowledged = true;
  // Other types leave the id empty, which is how the webhook routes know that there is no
  // "@original".
  if (cb.type == 4 || cb.type == 5) in.original_message_id = I.NewId();
  in.loading = cb.type == 5;
  // Hands the fault to this interaction. With 2 calls and 1 deferral, its next two webhook
  // requests get 10015 and later deferrals behave normally; a negative number of deferrals never
  // runs out.
  if (cb.type == 5 && I.unknown_webhook_deferrals != 0 && I.unknown_webhook_calls > 0) {
    in.unknown_webhook_calls = I.unknown_webhook_calls;
    if (I.unknown_webhook_deferrals > 0) --I.unknown_webhook_deferrals;
  }
  if (QueryParam(c.req.query, "with_response") == "true") {
    json o = {{"interaction", {{"id", in.id}, {"type", 2}, {"response_message_id", in.original_message_id}}},
              {"resource", {{"type", cb.type}}}};
    return {200, {}, o.dump(), Ms(0)};
  }
  return {204, {}, {}, Ms(0)};
}

// Every answer, refusals included, is recorded as a callback.
RestAnswer PostCallback(RestCall& c) {
  CallbackInfo cb = ReadCallback(c);
  auto refusal = RefuseCallback(c, cb);
  RestAnswer a = refusal ? *refusal : AcceptCallback(c, cb);
  cb.status = a.status;
  // The error code is read back from the answer's own body, so the record always agrees with what
  // the client was sent.
  if (a.status >= 400) {
    json e = json::parse(a.body, nullptr, false);
    if (!e.is_discarded() && e.contains("code")) cb.code = e["code"].get<int>();
  }
  c.sim.callbacks.push_back(cb);
  return a;
}

// ---- the interaction's webhook ---------------------------------------------------------------------

std::optional<RestAnswer> WebhookGuard(RestCall& c) {
  Impl& I = c.sim;
  auto tok = I.interaction_by_token.find(c.seg[2]);
  if (c.seg[1] != I.opt.application_id || tok == I.interaction_by_token.end()) return Err(404, 10015, "Unknown Webhook");
  // The entry is taken by reference, so the countdown below and the changes made by the handlers
  // stay with the interaction.
  auto& in = I.interactions[tok->second];
  if (c.req.time - in.created + I.opt.rtt > I.opt.interaction_token_lifetime)
    return Err(401, 50027, "Invalid Webhook Token");
  // Before a first response there is no webhook yet; a missed window leaves it unknown for the
  // rest of the token's 15 minutes (discord-api-docs #6851).
  if (!in.acknowledged) return Err(404, 10015, "Unknown Webhook");
  // Counted in the guard, before method and handler are chosen, so a request of any method uses
  // one up.
  if (in.unknown_webhook_calls > 0) {
    --in.unknown_webhook_calls;
    return Err(404, 10015, "Unknown Webhook");
  }
  c.interaction = &in;
  return std::nullopt;
}

// Fills in what the webhook routes have in common; the caller still has to set the id. Needs the
// `interaction` that WebhookGuard left in the call.
MessageInfo WebhookMessage(const RestCall& c) {
  MessageInfo msg;
  msg.channel_id = c.interaction->channel_id;
  msg.body = c.req.body;
  msg.via_interaction = c.interaction->id;
  msg.time = c.req.time;
  return msg;
}

// Appends a record for an edit as well, so `messages` is a history of writes in which one id can
// occur several times.
RestAnswer Store(RestCall& c, MessageInfo& msg) {
  if (c.body.contains("content") && c.body["content"].is_string()) msg.content = c.body["content"];
  c.sim.messages.push_back(msg);
  return {200, {}, c.sim.MessageJson(msg), Ms(0)};
}

RestAnswer PostFollowup(RestCall& c) {
  // Checked before `loading` is touched, so a refused follow-up leaves the deferral open for the
  // next attempt.
  if (auto e = ContentCheck(c.body)) return *e;
  auto& in = *c.interaction;
  MessageInfo msg = WebhookMessage(c);
  // Straight after a deferral a follow-up edits the loading original instead, keeping the
  // deferral's flags [INT "Create Followup Message"].
  msg.original = in.loading;
  // A loading original already has its id from the callback; other follow-ups are new messages and
  // get a new one.
  msg.id = in.loading ? in.original_message_id : c.sim.NewId();
  in.loading = false;
  return Store(c, msg);
}

// "@original" is the response's message, which only a type 4 or 5 response leaves.
std::string WebhookMessageId(const RestCall& c) {
  return c.seg[4] == "@original" ? c.interaction->original_message_id : c.seg[4];
}

// Does not look the message up in the records: it answers with the id and channel asked for and
// without stored content.
RestAnswer GetWebhookMessage(RestCall& c) {
  MessageInfo msg = WebhookMessage(c);
  msg.id = WebhookMessageId(c);
  if (msg.id.empty()) return Err(404, 10008, "Unknown Message");
  return {200, {}, c.sim.MessageJson(msg), Ms(0)};
}

// Answers only; the records in `messages` stay, so a test can still see what had been written.
RestAnswer DeleteWebhookMessage(RestCall& c) {
  if (WebhookMessageId(c).empty()) return Err(404, 10008, "Unknown Message");
  return {204, {}, {}, Ms(0)};
}

RestAnswer PatchWebhookMessage(RestCall& c) {
  std::string mid = WebhookMessageId(c);
  if (mid.empty()) return Err(404, 10008, "Unknown Message");
  if (auto e = ContentCheck(c.body)) return *e;
  auto& in = *c.interaction;
  MessageInfo msg = WebhookMessage(c);
  msg.id = mid;
  // Giving the original's real id has the same effect as "@original": the edit ends the loading
  // state, and the next follow-up is a message of its own.
  if (mid == in.original_message_id) {
    msg.original = true;
    in.loading = false;
  }
  return Store(c, msg);
}

// Serves the paths under a webhook that no earlier row matches. The guard still runs first, so a
// bad token is reported before the unknown path.
RestAnswer WebhookNotFound(RestCall&) { return NotFound(); }

// ---- DMs and channel messages --------------------------------------------------------------------

RestAnswer PostDMChannel(RestCall& c) {
  Impl& I = c.sim;
  const json& body = c.body;
  if (!body.is_object() || !body.contains("recipient_id") || !body["recipient_id"].is_string())
    return FormError("recipient_id", "BASE_TYPE_REQUIRED", "This field is required");
  std::string uid = body["recipient_id"];
  // The empty id needs its own test, because all_of is true for an empty range.
  if (uid.empty() || !std::all_of(uid.begin(), uid.end(), ::isdigit))
    return FormError("recipient_id", "NUMBER_TYPE_COERCE", "Value \"" + uid + "\" is not snowflake.");
  // Discord opens the DM channel whatever the member's privacy settings; it refuses the channel
  // itself only for some recipients (a bot, by some reports a member who blocked the bot).
  if (I.refused_dm_channel.count(uid)) return Err(400, 50007, "Cannot send messages to this user");
  // Opening the channel again returns the same id, since DMChannelFor remembers it.
  std::string ch = I.DMChannelFor(uid);
  auto nm = I.user_names.find(uid);
  json out = {{"id", ch},
              {"type", 1},
              {"last_message_id", nullptr},
              {"flags", 0},
              {"recipients", json::array({json::parse(I.UserJson(uid, nm == I.user_names.end() ? "" : nm->second, false))})}};
  return {200, {}, out.dump(), Ms(0)};
}

RestAnswer PostChannelMessage(RestCall& c) {
  Impl& I = c.sim;
  const std::string& ch = c.seg[1];
  auto dm = I.user_of_dm.find(ch);
  // A channel is known if it is a user's DM or belongs to a guild. `refused_dm` holds user ids, so
  // the next test concerns DMs only.
  if (dm == I.user_of_dm.end() && !I.channel_guild.count(ch)) return Err(404, 10003, "Unknown Channel");
  if (dm != I.user_of_dm.end() && I.refused_dm.count(dm->second)) return Err(403, 50007, "Cannot send messages to this user");
  if (auto e = ContentCheck(c.body)) return *e;
  MessageInfo msg;
  msg.id = I.NewId();
  msg.channel_id = ch;
  msg.content = c.body.value("content", "");
  msg.body = c.req.body;
  msg.time = c.req.time;
  I.messages.push_back(msg);
  return {200, {}, I.MessageJson(msg), Ms(0)};
}

// ---- the table -----------------------------------------------------------------------------------

const RouteRow kRoutes[] = {
    {"GET", "users/@me", GetMe},
    {"GET", "gateway/bot", GetGatewayBot},
    {"*", "gateway", GetGateway},
    {"GET", "applications/*/commands", ListCommands, CommandScope},
    {"PUT", "applications/*/commands", PutCommands, CommandScope},
    {"GET", "applications/*/commands/*", GetCommand, CommandScope},
    {"DELETE", "applications/*/commands/*", DeleteCommand, CommandScope},
    {"GET", "applications/*/guilds/*/commands", ListCommands, CommandScope},
    {"PUT", "applications/*/guilds/*/commands", PutCommands, CommandScope},
    {"GET", "applications/*/guilds/*/commands/*", GetCommand, CommandScope},
    {"DELETE", "applications/*/guilds/*/commands/*", DeleteCommand, CommandScope},
    {"POST", "interactions/*/*/callback", PostCallback},
    {"POST", "webhooks/*/*", PostFollowup, WebhookGuard},
    {"GET", "webhooks/*/*/messages/*", GetWebhookMessage, WebhookGuard},
    {"DELETE", "webhooks/*/*/messages/*", DeleteWebhookMessage, WebhookGuard},
    {"PATCH", "webhooks/*/*/messages/*", PatchWebhookMessage, WebhookGuard},
    {"*", "webhooks/*/*/**", WebhookNotFound, WebhookGuard},
    {"POST", "users/@me/channels", PostDMChannel},
    {"POST", "channels/*/messages", PostChannelMessage},
};

bool PatternMatches(std::string_view pattern, const std::vector<std::string>& seg) {
  std::size_t i = 0;
  while (!pattern.empty()) {
    auto slash = pattern.find('/');
    std::string_view want = pattern.substr(0, slash);
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
    if (want == "**") return true;
    if (i >= seg.size() || (want != "*" && want != seg[i])) return false;
    ++i;
  }
  // The pattern is used up here, so segments left over mean a longer path: "gateway" does not
  // match gateway/bot.
  return i == seg.size();
}

}  // namespace

RestAnswer Dispatch(RestCall& call) {
  const auto* end = std::end(kRoutes);
  const auto* route = std::find_if(std::begin(kRoutes), end, [&](const RouteRow& r) { return PatternMatches(r.pattern, call.seg); });
  if (route == end) return NotFound();
  // Runs before the method is compared, so a refused caller gets the guard's answer even for a
  // method the route lacks. All rows of a pattern use the guard of the first.
  if (route->guard)
    if (auto refused = route->guard(call)) return *refused;
  // Stops at the first row with another pattern, so the rows of one pattern have to be adjacent in
  // the table; one placed further down would answer 405.
  for (const auto* row = route; row != end && row->pattern == route->pattern; ++row)
    if (row->method == "*" || row->method == call.req.method) return row->handler(call);
  return Err(405, 0, "405: Method Not Allowed");
}

}  // namespace sim::detail
