/*
 * Decodes one inflated JSON payload into a reusable Frame with simdjson's on-demand parser, which
 * walks the text forward and converts values only when they are asked for. Decode reads the
 * envelope first, since the opcode and event type decide whether and how the data is read, then
 * hands the data to the reader for that event. Each reader resets its own part of the frame, so
 * only the fields belonging to the current opcode and event are meaningful. Conversion errors
 * travel as exceptions up to Decode, which turns them into a false return. GiveBack belongs after
 * the frame has been used.
 */
#include "discord/gateway/payload.hpp"

#include <simdjson.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace fcb::discord::gateway {

namespace od = simdjson::ondemand;
static_assert(simdjson::SIMDJSON_PADDING <= 64, "the inflater pads for 64 bytes");

namespace {

// Null becomes an empty view, while any other non-string throws and fails the whole payload. The
// view points into the parser's string buffer, so it holds only until the parser rewinds or starts
// on another document.
std::string_view StringOrEmpty(od::value v) {
  if (v.is_null()) return {};
  return v.get_string();
}

void ReadUser(od::value v, User& user) {
  // The frame is reused, so without this reset a field absent from this payload would keep the
  // previous user's value.
  user = User{};
  for (auto field : v.get_object()) {
    auto key = field.key().value();
    if (key == "id") user.id = StringOrEmpty(field.value());
    else if (key == "username") user.username = StringOrEmpty(field.value());
    else if (key == "bot") {
      od::value b = field.value();
      if (!b.is_null()) user.bot = b.get_bool();
    }
  }
}

void ReadReady(od::value d, Frame& f) {
  f.ready = Ready{};
  // Kept outside Ready, so resetting that struct does not clear it.
  f.resume_gateway_url.clear();
  for (auto field : d.get_object()) {
    auto key = field.key().value();
    if (key == "user") {
      ReadUser(field.value(), f.ready.user);
    } else if (key == "session_id") {
      f.ready.session_id = StringOrEmpty(field.value());
    } else if (key == "resume_gateway_url") {
      f.resume_gateway_url = StringOrEmpty(field.value());
    } else if (key == "application") {
      for (auto app : field.value().get_object())
        if (app.key().value() == "id") f.ready.application_id = StringOrEmpty(app.value());
    } else if (key == "shard") {
      // The array is the shard's id followed by the count: [3, 16] gives shard_id 3 and
      // shard_count 16. Further elements must still be integers but are ignored.
      int i = 0;
      for (auto n : field.value().get_array()) {
        std::int64_t x = n.get_int64();
        if (i == 0) f.ready.shard_id = static_cast<int>(x);
        else if (i == 1) f.ready.shard_count = static_cast<int>(x);
        ++i;
      }
    }
  }
}

void ReadGuildCreate(od::value d, Frame& f) {
  f.guild_id = Snowflake();
  f.unavailable = false;
  // Clearing keeps the vector's capacity for the next guild; GiveBack releases it when it has
  // grown too large.
  f.voice_states.clear();
  for (auto field : d.get_object()) {
    auto key = field.key().value();
    if (key == "id") {
      f.guild_id = Snowflake(StringOrEmpty(field.value()));
    } else if (key == "unavailable") {
      od::value v = field.value();
      if (!v.is_null()) f.unavailable = v.get_bool();
    } else if (key == "voice_states") {
      for (auto state : field.value().get_array()) {
        // Filled in place at the end of the vector and popped again below if it turns out
        // incomplete, which avoids building a separate object first.
        VoiceState& vs = f.voice_states.emplace_back();
        for (auto sf : state.get_object()) {
          auto k = sf.key().value();
          if (k == "user_id") vs.user_id = Snowflake(StringOrEmpty(sf.value()));
          else if (k == "channel_id") vs.channel_id = Snowflake(StringOrEmpty(sf.value()));
        }
        // A state without a channel is nobody in voice; the cache never holds one.
        if (vs.channel_id.empty() || vs.user_id.empty()) f.voice_states.pop_back();
      }
    }
  }
}

void ReadGuildDelete(od::value d, Frame& f) {
  f.guild_id = Snowflake();
  f.unavailable = false;
  for (auto field : d.get_object()) {
    auto key = field.key().value();
    if (key == "id") {
      f.guild_id = Snowflake(StringOrEmpty(field.value()));
    } else if (key == "unavailable") {
      od::value v = field.value();
      if (!v.is_null()) f.unavailable = v.get_bool();
    }
  }
}

// A null channel_id, sent when the user has left voice, ends up as an empty Snowflake, the same as
// an absent one.
void ReadVoiceState(od::value d, Frame& f) {
  f.guild_id = Snowflake();
  f.user_id = Snowflake();
  f.channel_id = Snowflake();
  for (auto field : d.get_object()) {
    auto key = field.key().value();
    if (key == "guild_id") f.guild_id = Snowflake(StringOrEmpty(field.value()));
    else if (key == "user_id") f.user_id = Snowflake(StringOrEmpty(field.value()));
    else if (key == "channel_id") f.channel_id = Snowflake(StringOrEmpty(field.value()));
  }
}

void ReadInteraction(od::value d, Frame& f) {
  // The shard moves this object out to its sink after an interaction, so it must be rebuilt before
  // it is filled again.
  Interaction& in = f.interaction.interaction;
  in = Interaction{};
  for (auto field : d.get_object()) {
    auto key = field.key().value();
    if (key == "id") {
      in.id = StringOrEmpty(field.value());
    } else if (key == "application_id") {
      in.application_id = StringOrEmpty(field.value());
    } else if (key == "type") {
      in.type = static_cast<int>(field.value().get_int64());
    } else if (key == "data") {
      od::value v = field.value();
      if (v.is_null()) continue;
      for (auto df : v.get_object()) {
        auto k = df.key().value();
        if (k == "id") in.data.id = StringOrEmpty(df.value());
        else if (k == "name") in.data.name = StringOrEmpty(df.value());
        else if (k == "type") {
          od::value t = df.value();
          if (!t.is_null()) in.data.type = static_cast<int>(t.get_int64());
        }
      }
    } else if (key == "guild_id") {
      in.guild_id = StringOrEmpty(field.value());
    } else if (key == "channel_id") {
      in.channel_id = StringOrEmpty(field.value());
    } else if (key == "member") {
      od::value v = field.value();
      if (v.is_null()) continue;
      // The optional is engaged only after the null check, so a null member stays absent instead
      // of becoming an empty one.
      Member& m = in.member.emplace();
      for (auto mf : v.get_object())
        if (mf.key().value() == "user") ReadUser(mf.value(), m.user);
    } else if (key == "user") {
      od::value v = field.value();
      if (v.is_null()) continue;
      ReadUser(v, in.user.emplace());
    } else if (key == "token") {
      in.token = StringOrEmpty(field.value());
    }
  }
}

// Switching on the length first rejects most other names without comparing text: MESSAGE_CREATE
// has 14 characters and goes straight to the default. A new event must be added under the case for
// its exact length.
Event EventOf(std::string_view t) {
  switch (t.size()) {
    case 5: return t == "READY" ? Event::kReady : Event::kOther;
    case 7: return t == "RESUMED" ? Event::kResumed : Event::kOther;
    case 12:
      if (t == "GUILD_CREATE") return Event::kGuildCreate;
      if (t == "GUILD_DELETE") return Event::kGuildDelete;
      return Event::kOther;
    case 18:
      if (t == "VOICE_STATE_UPDATE") return Event::kVoiceStateUpdate;
      if (t == "INTERACTION_CREATE") return Event::kInteractionCreate;
      return Event::kOther;
    default: return Event::kOther;
  }
}

// Whether the "d" of this payload is read at all.
bool Wanted(const Frame& f) {
  if (f.op == Opcode::kHello || f.op == Opcode::kInvalidSession) return true;
  if (f.op != Opcode::kDispatch) return false;
  // The data of these two is never converted; the parser just steps over it.
  return f.event != Event::kOther && f.event != Event::kResumed;
}

void ReadData(od::value d, Frame& f) {
  switch (f.op) {
    case Opcode::kHello:
      for (auto field : d.get_object())
        if (field.key().value() == "heartbeat_interval") f.heartbeat_interval = field.value().get_int64();
      return;
    case Opcode::kInvalidSession: {
      bool b = false;
      // Taken as an error code rather than an exception, so data that is not a boolean leaves
      // resumable false and the payload still decodes.
      if (d.get_bool().get(b) == simdjson::SUCCESS) f.resumable = b;
      return;
    }
    default: break;
  }
  // Only dispatches get this far, because Wanted turns away the remaining opcodes before ReadData
  // is called.
  switch (f.event) {
    case Event::kReady: return ReadReady(d, f);
    case Event::kGuildCreate: return ReadGuildCreate(d, f);
    case Event::kGuildDelete: return ReadGuildDelete(d, f);
    case Event::kVoiceStateUpdate: return ReadVoiceState(d, f);
    case Event::kInteractionCreate: return ReadInteraction(d, f);
    default: return;
  }
}

}  // namespace

struct Decoder::Impl {
  od::parser parser;
  std::size_t largest = 0;  // payload parsed since the last give-back
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Decoder::~Decoder() = default;

bool Decoder::Decode(const char* data, std::size_t size, std::size_t capacity, Frame& f, std::string& error) {
  // Only the envelope and the small per-opcode values are reset on each call; the larger event
  // fields are left to their readers, so they may still hold an earlier event's data.
  f.op = Opcode::kDispatch;
  f.seq.reset();
  f.event = Event::kOther;
  f.heartbeat_interval = 0;
  f.resumable = false;
  failed_for_memory_ = false;
  // Noted before parsing, so that a payload that fails also counts towards giving the buffers
  // back.
  impl_->largest = std::max(impl_->largest, size);
  try {
    // Passing the capacity lets the parser use the padding already behind the data instead of
    // copying the payload into a padded buffer.
    od::document doc = impl_->parser.iterate(data, size, capacity);
    bool have_op = false, have_t = false, data_read = false, data_later = false;
    for (auto field : doc.get_object()) {
      auto key = field.key().value();
      if (key == "op") {
        f.op = static_cast<Opcode>(static_cast<int>(field.value().get_int64()));
        have_op = true;
      } else if (key == "s") {
        od::value v = field.value();
        // A null sequence leaves seq empty, so the shard keeps the last number it recorded.
        if (!v.is_null()) f.seq = v.get_int64();
      } else if (key == "t") {
        od::value v = field.value();
        if (!v.is_null()) f.event = EventOf(v.get_string());
        have_t = true;
      } else if (key == "d") {
        // Discord puts "d" last; when it comes first, the type is not known yet: read it on a second pass.
        if (have_op && (f.op != Opcode::kDispatch || have_t)) {
          if (Wanted(f)) ReadData(field.value(), f);
          // Set even when the data is not wanted, since that decision is already final and no
          // second pass is needed.
          data_read = true;
        } else {
          // For {"op":0,"d":{...},"t":"READY"} the type is still unknown here, so the data is
          // passed over and read after the loop. A Hello needs only its op before the data,
          // because its type plays no part.
          data_later = true;
        }
      }
    }
    if (!have_op) {
      error = "no op";
      return false;
    }
    if (data_later && !data_read && Wanted(f)) {
      // The loop has consumed the document, and the on-demand parser cannot look up a field again
      // until it is back at the start.
      doc.rewind();
      ReadData(doc["d"].value(), f);
    }
    // Values are checked as they are read, so an error can surface after part of the frame has
    // been filled; only a true return makes the frame usable.
    return true;
  } catch (const simdjson::simdjson_error& e) {
    failed_for_memory_ = e.error() == simdjson::MEMALLOC;
    error = simdjson::error_message(e.error());
    return false;
  } catch (const std::bad_alloc&) {
    failed_for_memory_ = true;
    error = "out of memory";
    return false;
  }
}

bool Decoder::GiveBack(Frame& f) {
  bool gave = false;
  if (impl_->largest > kKeep) {
    // Replacing the parser frees its buffers, which otherwise stay as large as the biggest
    // document it has seen.
    impl_->parser = od::parser{};
    gave = true;
  }
  // Reset on every call, or one large payload would make each later small one discard the parser
  // again.
  impl_->largest = 0;
  if (f.voice_states.capacity() * sizeof(VoiceState) > kKeep) {
    // Swapping with an empty temporary releases the storage, which clear() would keep. The test is
    // on capacity because that outlives the elements.
    std::vector<VoiceState>().swap(f.voice_states);
    gave = true;
  }
  return gave;
}

}  // namespace fcb::discord::gateway
