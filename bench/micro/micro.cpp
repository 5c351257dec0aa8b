// Micro-benchmarks of the functions every event or command goes through.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "commands/team.hpp"
#include "discord/cache/state_cache.hpp"
#include "discord/gateway/payload.hpp"
#include "discord/gateway/inflate.hpp"
#include "log/log.hpp"
#include "payloads.hpp"

namespace {

namespace dg = fcb::discord::gateway;
using fcb::discord::Snowflake;
using fcb::discord::VoiceState;

// The decoder wants readable padding after the document, as the inflater leaves it.
struct Padded {
  // The buffer is 64 zero bytes longer than the document, while `size` keeps the document's own
  // length. A 100-byte payload gives size 100 and bytes.size() 164, and Decode() passes both
  // figures on, as length and capacity.
  explicit Padded(const std::string& s) : size(s.size()), bytes(s.size() + 64, '\0') {
    std::memcpy(bytes.data(), s.data(), s.size());
  }
  std::size_t size;
  std::vector<char> bytes;
};

// Decodes once before timing, so that a payload the decoder rejects ends the run with the
// decoder's own message instead of yielding a figure for failed calls. Decoder, frame and buffer
// are then reused by every iteration, so no construction or copying is timed. The buffer is filled
// only once, so the loop depends on each call finding the document as the last one left it.
void Decode(benchmark::State& state, const std::string& payload) {
  Padded p(payload);
  dg::Decoder decoder;
  dg::Frame frame;
  std::string error;
  if (!decoder.Decode(p.bytes.data(), p.size, p.bytes.size(), frame, error)) throw std::runtime_error(error);
  for (auto _ : state) {
    bool ok = decoder.Decode(p.bytes.data(), p.size, p.bytes.size(), frame, error);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(frame.voice_states.data());
  }
  // Counts the document only, not its padding. The product is unsigned because p.size is, hence
  // the cast.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size));
}

// GUILD_CREATE of state.range(0) bytes with state.range(1) voice states.
void BM_DecodeGuildCreate(benchmark::State& state) {
  // The ranges swap places here: GuildCreate() takes the number of voice states before the byte
  // target, while the benchmark names its arguments bytes first.
  Decode(state, bench::GuildCreate(bench::Id(1), state.range(1), state.range(0)));
}
// At 2 << 10 the generator's filler target is zero, so the smallest case is little more than the
// fixed fields, one role and four voice channels. The larger cases raise the voice states along
// with the bytes.
BENCHMARK(BM_DecodeGuildCreate)
    ->ArgNames({"bytes", "voice"})
    ->Args({2 << 10, 0})
    ->Args({8 << 10, 5})
    ->Args({64 << 10, 20})
    ->Args({256 << 10, 40})
    ->Args({1 << 20, 50});

void BM_DecodeVoiceStateUpdate(benchmark::State& state) {
  Decode(state, bench::VoiceStateUpdate(bench::Id(1), bench::Id(2), bench::Id(3)));
}
BENCHMARK(BM_DecodeVoiceStateUpdate);

void BM_DecodeInteractionCreate(benchmark::State& state) {
  Decode(state, bench::InteractionCreate(bench::Id(1), bench::Id(2), bench::Id(3), "show-team"));
}
BENCHMARK(BM_DecodeInteractionCreate);

// zlib-stream: the same payload compressed again and again on one stream. A full flush makes every
// message after the first independent of the ones before, so one message can be fed repeatedly.
// One message of a zlib stream: `payload` compressed and fully flushed.
std::vector<std::uint8_t> DeflateMessage(z_stream& z, const std::string& payload) {
  // deflateBound() reckons with a stream that is finished in one call. The flush used here adds a
  // marker of its own, and the extra 64 bytes make room for it.
  std::vector<std::uint8_t> out(deflateBound(&z, payload.size()) + 64);
  // zlib declares next_in without const by default, but deflate() only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FULL_FLUSH) != Z_OK) throw std::runtime_error("deflate");
  // avail_out is what deflate() left unused, so this cuts the vector down to the bytes written:
  // with 1,000 bytes of room and 300 left over, 700 stay.
  out.erase(out.end() - z.avail_out, out.end());
  return out;
}

void BM_Inflate(benchmark::State& state) {
  const std::string payload = bench::GuildCreate(bench::Id(1), 20, state.range(0));
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  const auto first = DeflateMessage(z, payload);
  const auto again = DeflateMessage(z, payload);
  deflateEnd(&z);

  dg::Inflater inflater(dg::Compression::kZlibStream);
  if (auto r = inflater.Feed(first); !r || *r != dg::Inflater::Fed::kPayload) throw std::runtime_error("inflate of the first message");
  for (auto _ : state) {
    auto r = inflater.Feed(again);
    if (!r || *r != dg::Inflater::Fed::kPayload || inflater.size() != payload.size()) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(inflater.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["ratio"] = static_cast<double>(payload.size()) / static_cast<double>(again.size());
}
BENCHMARK(BM_Inflate)->Arg(8 << 10)->Arg(256 << 10)->Arg(1 << 20);

// A connection's worth of different GUILD_CREATEs (the process benchmark's size mix, 2 KB to 1 MB),
// compressed as the simulator does (fastest level, one flush per message), through the inflater of
// each transport: unlike one payload fed again, the window never holds the message just read.
void BM_InflateStream(benchmark::State& state) {
  const bool zstd = state.range(0) != 0;
  std::vector<std::string> payloads;
  std::size_t bytes = 0;
  const std::size_t sizes[] = {3 << 10, 5 << 10, 7 << 10, 20 << 10, 50 << 10, 150 << 10, 600 << 10};
  for (std::size_t i = 0; i < 70; ++i) {
    payloads.push_back(bench::GuildCreate(bench::Id(i + 1), 1 + i % 20, sizes[i % std::size(sizes)] + i * 97));
    bytes += payloads.back().size();
  }
  std::vector<std::vector<std::uint8_t>> messages;
  if (zstd) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    for (const auto& p : payloads) {
      std::vector<std::uint8_t> out(ZSTD_compressBound(p.size()) + 64);
      ZSTD_inBuffer in{p.data(), p.size(), 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush) != 0) {
      }
      out.resize(o.pos);
      messages.push_back(std::move(out));
    }
    ZSTD_freeCCtx(c);
  } else {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
    for (const auto& p : payloads) {
      std::vector<std::uint8_t> out(deflateBound(&z, p.size()) + 64);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
      z.avail_in = static_cast<uInt>(p.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_SYNC_FLUSH) != Z_OK) throw std::runtime_error("deflate");
      out.resize(out.size() - z.avail_out);
      messages.push_back(std::move(out));
    }
    deflateEnd(&z);
  }
  for (auto _ : state) {
    dg::Inflater inflater(zstd ? dg::Compression::kZstdStream : dg::Compression::kZlibStream);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto r = inflater.Feed(messages[i]);
      if (!r || *r != dg::Inflater::Fed::kPayload || inflater.size() != payloads[i].size()) {
        state.SkipWithError("inflate failed");
        return;
      }
      benchmark::DoNotOptimize(inflater.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_InflateStream)->ArgName("zstd")->Arg(0)->Arg(1);

// Reference for the inflater: zlib alone on the same stream, with the zlib wrapper (Adler-32 over
// every output byte) and raw (the two header bytes skipped by hand, no checksum). A zlib-stream never
// ends, so its checksum is never compared: the raw figure is what the checksum costs.
void BM_ZlibReference(benchmark::State& state) {
  const bool raw = state.range(0) != 0;
  const std::string payload = bench::GuildCreate(bench::Id(1), 20, 1 << 20);
  z_stream d{};
  if (deflateInit(&d, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  const auto first = DeflateMessage(d, payload);
  const auto again = DeflateMessage(d, payload);
  deflateEnd(&d);
  z_stream z{};
  // Negative window bits make zlib expect bare deflate data, with no header and no checksum.
  if ((raw ? inflateInit2(&z, -MAX_WBITS) : inflateInit(&z)) != Z_OK) throw std::runtime_error("inflateInit");
  // The room beyond the payload lets a message that inflates to more than expected show up as a
  // size mismatch in run().
  std::vector<char> out(payload.size() + 4096);
  // Feeds one message whole and writes it from the start of `out` each time, while z carries the
  // stream state from call to call. Success means Z_OK and exactly the payload's length.
  auto run = [&](const std::vector<std::uint8_t>& in, std::size_t skip) {
    z.next_in = const_cast<Bytef*>(in.data() + skip);
    z.avail_in = static_cast<uInt>(in.size() - skip);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    return inflate(&z, Z_SYNC_FLUSH) == Z_OK && out.size() - z.avail_out == payload.size();
  };
  // Raw mode steps over the two header bytes here. Later calls skip nothing, since the repeated
  // message has no header.
  if (!run(first, raw ? 2 : 0)) throw std::runtime_error("inflate of the first message");
  for (auto _ : state) {
    if (!run(again, 0)) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ZlibReference)->ArgName("raw")->Arg(0)->Arg(1);

// The first id of each entry is distinct and the second cycles through four values. States(5)
// pairs Id(1000) to Id(1004) with Id(0), Id(1), Id(2), Id(3) and Id(0) again. The seed shifts both
// ranges.
std::vector<VoiceState> States(std::size_t n, std::uint64_t seed = 0) {
  std::vector<VoiceState> v;
  for (std::size_t i = 0; i < n; ++i)
    v.push_back({Snowflake(std::to_string(bench::Id(seed + 1000 + i))), Snowflake(std::to_string(bench::Id(seed + i % 4)))});
  return v;
}

// A GUILD_CREATE taken into a cache that already holds 10,000 guilds.
void BM_CacheGuildCreate(benchmark::State& state) {
  fcb::discord::cache::StateCache cache;
  for (int g = 0; g < 10000; ++g) cache.GuildCreate(Snowflake(std::to_string(bench::Id(g))), States(10, g));
  const auto states = States(state.range(0));
  // Guild 123 is among the 10,000 already loaded, so each iteration replaces a known guild's
  // states and the cache does not grow.
  const Snowflake guild(std::to_string(bench::Id(123)));
  for (auto _ : state) cache.GuildCreate(guild, states);
}
BENCHMARK(BM_CacheGuildCreate)->Arg(0)->Arg(10)->Arg(50);

// VOICE_STATE_UPDATE in a guild of 50 states: a move (replace in place), then a leave and a join.
void BM_CacheVoiceStateUpdate(benchmark::State& state) {
  fcb::discord::cache::StateCache cache;
  const Snowflake guild(std::to_string(bench::Id(7)));
  cache.GuildCreate(guild, States(50));
  // Id(1025) is one of the 50 users loaded above, so its updates are moves. Id(1) is not among
  // them: the first leave finds nobody, and from then on each leave removes what the previous
  // iteration's join added.
  const Snowflake mover(std::to_string(bench::Id(1025))), other(std::to_string(bench::Id(1))), none;
  const Snowflake chan_a(std::to_string(bench::Id(2))), chan_b(std::to_string(bench::Id(3)));
  for (auto _ : state) {
    cache.VoiceStateUpdate(guild, mover, chan_a);
    cache.VoiceStateUpdate(guild, mover, chan_b);
    cache.VoiceStateUpdate(guild, other, none);
    cache.VoiceStateUpdate(guild, other, chan_a);
  }
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_CacheVoiceStateUpdate);

// Guild(): the copy under the lock that every show-team takes.
void BM_GuildSnapshot(benchmark::State& state) {
  fcb::discord::cache::StateCache cache;
  for (int g = 0; g < 10000; ++g) cache.GuildCreate(Snowflake(std::to_string(bench::Id(g))), States(state.range(0), g));
  const std::string id = std::to_string(bench::Id(4321));
  for (auto _ : state) {
    auto g = cache.Guild(id);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_GuildSnapshot)->Arg(0)->Arg(10)->Arg(50);
BENCHMARK(BM_GuildSnapshot)->Arg(10)->Threads(4);

std::vector<fcb::backend::userStruct> Records(std::size_t n) {
  std::vector<fcb::backend::userStruct> v;
  for (std::size_t i = 0; i < n; ++i)
    v.push_back({static_cast<std::int64_t>(i + 1), "2024-05-01T10:00:00.123456Z", std::to_string(bench::Id(1000 + i)),
                 "ABCDE-FGHIJ"});
  return v;
}

void BM_EncodeUsers(benchmark::State& state) {
  std::vector<fcb::backend::userStruct> req;
  for (const auto& r : Records(state.range(0))) req.push_back({0, "", r.DiscordId, ""});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = fcb::backend::EncodeUsers(req);
    // The encoded length is known only after the call, so it is summed as the loop goes.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeUsers)->Arg(1)->Arg(10)->Arg(50);

void BM_DecodeUsers(benchmark::State& state) {
  const std::string body = [&] {
    std::string s = "[";
    for (const auto& r : Records(state.range(0))) {
      // The string starts as "[", so a length above 1 means a record is already there and needs a
      // comma after it.
      if (s.size() > 1) s += ',';
      s += "{\"id\":" + std::to_string(r.Id) + ",\"created_at\":\"" + r.CreatedAt + "\",\"discord_id\":\"" +
           r.DiscordId + "\",\"friend_code\":\"" + r.FriendCode + "\"}";
    }
    return s + "]";
  }();
  for (auto _ : state) {
    auto v = fcb::backend::DecodeUsers(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeUsers)->Arg(1)->Arg(10)->Arg(50);

// show-team's own work: who is in the caller's channel, and the reply text.
void BM_ShowTeamBuild(benchmark::State& state) {
  const auto states = States(state.range(0));
  // The caller is the last state, so its channel holds about a quarter of the users. With 10
  // states that is entries 1, 5 and 9, three people, and 10 / 4 + 1 gives three records to match.
  const std::string caller = states.empty() ? std::string() : states.back().user_id.str();
  const auto records = Records(state.range(0) / 4 + 1);
  for (auto _ : state) {
    auto users = fcb::commands::ChannelMembers(states, caller);
    auto messages = fcb::commands::TeamMessages(records);
    benchmark::DoNotOptimize(users);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_ShowTeamBuild)->Arg(10)->Arg(50)->Arg(400);

void BM_TeamMessages(benchmark::State& state) {
  const auto records = Records(state.range(0));
  for (auto _ : state) {
    auto messages = fcb::commands::TeamMessages(records);
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TeamMessages)->Arg(10)->Arg(100)->Arg(500);

// One log line of a typical length, as the thread that logs it pays for it, with standard error on
// /dev/null (0) or on a stream socket that another thread reads, as the journal's (1). The report
// goes to standard output.
void BM_LogPrint(benchmark::State& state) {
  int saved = ::dup(STDERR_FILENO);
  int target[2] = {::open("/dev/null", O_WRONLY | O_CLOEXEC), -1};
  std::thread reader;
  if (state.range(0) == 1) {
    ::close(target[0]);
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, target);
    reader = std::thread([fd = target[1]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ::dup2(target[0], STDERR_FILENO);
  const std::string message = "backend: GET http://127.0.0.1:8383/api/v1/token/200000000000000011: 500 Internal Server Error";
  for (auto _ : state) fcb::log::Print(message);
  fcb::log::Flush(std::chrono::seconds(5));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(target[0]);  // the reader sees the end
  if (reader.joinable()) reader.join();
  if (target[1] >= 0) ::close(target[1]);
}
// 4000 lines a run stay within the queue, so that no run measures lines dropped.
BENCHMARK(BM_LogPrint)->ArgName("journal")->Arg(0)->Arg(1)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
