// REST routes of application commands, global and per guild: the handlers of the route table in
// rest_routes.cpp.

#include <algorithm>
#include <set>

#include "rest.hpp"

namespace sim::detail {

using nlohmann::json;
using Impl = Simulator::Impl;

namespace {

// Answers reads and writes of the command lists that the simulator keeps in `commands`, one list
// per scope. CommandScope runs first as the guard and refuses other applications and unknown
// guilds; the handler then takes its list by reference. A bulk overwrite reads its entries into a
// separate list, borrowing ids from the current one, and moves it in once nothing was refused, so
// a failed overwrite leaves the stored commands as they were. Single commands are found by the id
// in the last path segment. The scope is read from path segments 2 and 3, so the handlers rely on
// the route table for their number.
bool ValidCommandName(const std::string& name, int type) {
  std::size_t n = Utf8Length(name);
  if (n < 1 || n > 32) return false;
  // Only type 1 is held to lowercase, so "Ping" is refused as type 1 and accepted as types 2 to 4.
  // The length above counts characters, not bytes: 32 two-byte letters still pass.
  if (type != 1) return true;
  for (unsigned char c : name) {
    if (c >= 0x80) continue;  // letters of other scripts are allowed
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '_' || c == '\'')) return false;
  }
  return true;
}

bool GuildScope(const RestCall& c) { return c.seg[2] == "guilds"; }
// "" for the global commands.
std::string Scope(const RestCall& c) { return GuildScope(c) ? c.seg[3] : std::string(); }

// operator[] creates an empty list for a scope seen for the first time, so a guild without
// commands lists as [] and not as an error.
std::vector<StoredCommand>& CommandList(RestCall& c) { return c.sim.commands[Scope(c)]; }

std::vector<StoredCommand>::iterator FindCommand(std::vector<StoredCommand>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const StoredCommand& c) { return c.id == id; });
}

RestAnswer ListAnswer(const std::vector<StoredCommand>& list) {
  json arr = json::array();
  for (const auto& c : list) arr.push_back(json::parse(c.json));
  return {200, {}, arr.dump(), Ms(0)};
}

// The command as Discord stores and answers it; its id kept from an old command of its name and type.
StoredCommand Store(RestCall& c, const json& in, int type, const std::string& name, const std::string& desc) {
  Impl& I = c.sim;
  StoredCommand sc;
  // An overwrite keeps the id of a command with the same name and type, so ids a client remembers
  // survive it; a changed type makes it a new command.
  for (const auto& old : CommandList(c))
    if (old.name == name && old.type == type) sc.id = old.id;
  if (sc.id.empty()) sc.id = I.NewId();
  sc.guild_id = Scope(c);
  sc.type = type;
  sc.name = name;
  sc.description = desc;
  // The version is a fresh id on each write, even when nothing else about the command changed.
  json out = {{"id", sc.id},
              {"application_id", I.opt.application_id},
              {"version", I.NewId()},
              {"default_member_permissions", in.value("default_member_permissions", json())},
              {"type", type},
              {"name", name},
              {"name_localizations", nullptr},
              {"description", desc},
              {"description_localizations", nullptr},
              {"dm_permission", true},
              {"contexts", in.value("contexts", json())},
              // Without them, a new application's defaults: guild and user install.
              {"integration_types", in.contains("integration_types") && !in["integration_types"].is_null()
                                        ? in["integration_types"]
                                        : json::array({0, 1})},
              {"nsfw", in.value("nsfw", false)}};
  if (in.contains("options")) out["options"] = in["options"];
  if (GuildScope(c)) {
    out["guild_id"] = sc.guild_id;
    out.erase("dm_permission");
  }
  sc.json = out.dump();
  return sc;
}

// The i-th command of a bulk overwrite: checked, then stored in `next`; an answer when it is refused.
std::optional<RestAnswer> ReadCommand(RestCall& c, std::size_t i, std::set<std::pair<int, std::string>>& seen,
                                      std::vector<StoredCommand>& next) {
  const json& in = c.body[i];
  std::string idx = std::to_string(i);
  if (!in.is_object()) return FormError(idx, "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
  // A missing or non-integer type falls back to 1, and the stricter name and description checks of
  // type 1 then apply.
  int type = in.contains("type") && in["type"].is_number_integer() ? in["type"].get<int>() : 1;
  if (type < 1 || type > 4) return FormError(idx + ".type", "BASE_TYPE_CHOICES", "Value must be one of (1, 2, 3, 4).");
  std::string name = in.contains("name") && in["name"].is_string() ? in["name"].get<std::string>() : "";
  if (!ValidCommandName(name, type))
    return FormError(idx + ".name", "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid");
  std::string desc = in.contains("description") && in["description"].is_string() ? in["description"].get<std::string>() : "";
  if (type == 1 && (Utf8Length(desc) < 1 || Utf8Length(desc) > 100))
    return FormError(idx + ".description", "BASE_TYPE_BAD_LENGTH", "Must be between 1 and 100 in length.");
  // Where the command may be used: integration types 0-1, contexts 0-2.
  for (auto [field, max] : {std::pair<const char*, int>{"integration_types", 1}, {"contexts", 2}}) {
    if (!in.contains(field) || in[field].is_null()) continue;
    if (!in[field].is_array()) return FormError(idx + "." + field, "BASE_TYPE_ARRAY", "Must be an array.");
    for (const auto& v : in[field])
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > max)
        return FormError(idx + "." + field, "BASE_TYPE_CHOICES", "Value must be one of the allowed values.");
  }
  // The key is type and name together, so a type 1 and a type 2 command may share a name within
  // one overwrite.
  if (!seen.insert({type, name}).second)
    return FormError(idx + ".name", "APPLICATION_COMMANDS_DUPLICATE_NAME", "Application command names must be unique");
  next.push_back(Store(c, in, type, name, desc));
  return std::nullopt;
}

}  // namespace

// The application's own commands only, and a guild's only where the bot is.
std::optional<RestAnswer> CommandScope(RestCall& c) {
  if (c.seg[1] != c.sim.opt.application_id) return Err(403, 50001, "Missing Access");
  if (GuildScope(c) && !c.sim.guilds.count(Scope(c))) return Err(403, 50001, "Missing Access");
  return std::nullopt;
}

RestAnswer ListCommands(RestCall& c) { return ListAnswer(CommandList(c)); }

// A bulk overwrite: all or nothing.
RestAnswer PutCommands(RestCall& c) {
  if (!c.body.is_array()) return FormError("_errors", "BASE_TYPE_ARRAY", "Must be an array.");
  std::vector<StoredCommand> next;
  std::set<std::pair<int, std::string>> seen;
  for (std::size_t i = 0; i < c.body.size(); ++i)
    if (auto refused = ReadCommand(c, i, seen, next)) return *refused;
  // Checked after the entries, so a bad entry in an overlong list is reported first.
  if (next.size() > 110) return FormError("_errors", "BASE_TYPE_MAX_LENGTH", "Must be 110 or fewer in length.");
  // The old list is replaced only here, because Store looks up ids in it while the entries are
  // being read.
  auto& list = CommandList(c);
  list = std::move(next);
  return ListAnswer(list);
}

RestAnswer GetCommand(RestCall& c) {
  auto& list = CommandList(c);
  auto it = FindCommand(list, c.seg.back());
  if (it == list.end()) return Err(404, 10063, "Unknown application command");
  return {200, {}, it->json, Ms(0)};
}

RestAnswer DeleteCommand(RestCall& c) {
  auto& list = CommandList(c);
  auto it = FindCommand(list, c.seg.back());
  if (it == list.end()) return Err(404, 10063, "Unknown application command");
  list.erase(it);
  return {204, {}, {}, Ms(0)};
}

}  // namespace sim::detail
