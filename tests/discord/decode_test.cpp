// Gateway payload decoding, zstd-stream and zlib-stream framing and gateway URLs.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "discord/gateway/payload.hpp"
#include "discord/gateway/inflate.hpp"
#include "discord/gateway/url.hpp"

namespace fcb::discord::gateway {
namespace {

// Checks the path from gateway bytes to a decoded event, one stage at a time: Inflater turns
// compressed messages into JSON text, Decoder fills a Frame from such text, and ParseGatewayUrl
// prepares the address to connect to. The JSON tests go through DecodeText, which adds the spare
// bytes that Inflater otherwise leaves behind a payload. For the stream tests, Sender plays the
// gateway's end with one compression context, so its messages must be fed in the order they were
// made to one Inflater.
bool DecodeText(Decoder& d, const std::string& json, Frame& f, std::string& error) {
  // Decode is told both the length of the JSON and the size of the whole buffer: {"op":11} is 9
  // bytes of 73. The buffer is gone when this returns while the tests go on reading f, so a Frame
  // must not point into it.
  std::string padded = json + std::string(64, '\0');
  return d.Decode(padded.data(), json.size(), padded.size(), f, error);
}

// One Decoder and one Frame serve all the payloads here, as on a connection, so a value left over
// from an earlier payload would show up in the later checks.
TEST(Decoder, ReadsWhatTheClientNeedsInAnyKeyOrder) {
  Decoder d;
  Frame f;
  std::string error;
  // "d" first, as writers that sort keys produce it, and "d" last, as Discord does.
  for (const char* json : {
           R"({"d":{"v":9,"user":{"id":"11","username":"bot","bot":true,"avatar":null},"guilds":[{"id":"5","unavailable":true}],)"
           R"("session_id":"sess","resume_gateway_url":"wss://resume.example","application":{"id":"22","flags":0},"shard":[1,4]},)"
           R"("op":0,"s":1,"t":"READY"})",
           R"({"t":"READY","s":1,"op":0,"d":{"user":{"id":"11","username":"bot","bot":true},"session_id":"sess",)"
           R"("resume_gateway_url":"wss://resume.example","application":{"id":"22"},"shard":[1,4]}})"}) {
    ASSERT_TRUE(DecodeText(d, json, f, error)) << error;
    EXPECT_EQ(f.op, Opcode::kDispatch);
    EXPECT_EQ(f.seq, 1);
    EXPECT_EQ(f.event, Event::kReady);
    EXPECT_EQ(f.ready.user.id, "11");
    EXPECT_EQ(f.ready.user.username, "bot");
    EXPECT_TRUE(f.ready.user.bot);
    EXPECT_EQ(f.ready.session_id, "sess");
    EXPECT_EQ(f.resume_gateway_url, "wss://resume.example");
    EXPECT_EQ(f.ready.application_id, "22");
    // The shard pair arrives as an array, ID first and count second: [1,4] is shard 1 of 4.
    EXPECT_EQ(f.ready.shard_id, 1);
    EXPECT_EQ(f.ready.shard_count, 4);
  }

  ASSERT_TRUE(DecodeText(d,
                         R"({"t":"GUILD_CREATE","s":2,"op":0,"d":{"id":"77","name":"g","roles":[{"id":"1","tags":{}}],)"
                         R"("voice_states":[{"user_id":"1","channel_id":"10","session_id":"x","mute":false},)"
                         R"({"channel_id":"20","user_id":"2"},{"user_id":"3","channel_id":null}],"members":[]}})",
                         f, error))
      << error;
  EXPECT_EQ(f.event, Event::kGuildCreate);
  EXPECT_TRUE(f.guild_id == "77");
  EXPECT_FALSE(f.unavailable);
  // User 3 has a null channel, which means not in voice, so two of the three entries remain.
  ASSERT_EQ(f.voice_states.size(), 2u);
  // This entry has its channel before its user, so the pair must be matched by key and not by
  // position.
  EXPECT_TRUE(f.voice_states[1].user_id == "2");
  EXPECT_TRUE(f.voice_states[1].channel_id == "20");

  ASSERT_TRUE(DecodeText(d, R"({"op":0,"s":3,"t":"GUILD_DELETE","d":{"id":"77","unavailable":true}})", f, error));
  EXPECT_EQ(f.event, Event::kGuildDelete);
  EXPECT_TRUE(f.unavailable);

  // The member object holds a user ID of its own ahead of the user_id that counts. The null
  // channel comes out as an empty ID, the form in which the cache takes a user's leaving.
  ASSERT_TRUE(DecodeText(
      d, R"({"op":0,"s":4,"t":"VOICE_STATE_UPDATE","d":{"member":{"user":{"id":"1"}},"user_id":"1","guild_id":"77","channel_id":null}})",
      f, error));
  EXPECT_EQ(f.event, Event::kVoiceStateUpdate);
  EXPECT_TRUE(f.guild_id == "77");
  EXPECT_TRUE(f.channel_id.empty());

  // IDs occur at several depths, and the interaction's own follows the member's. Mixing up the
  // levels would give 42 or 55 instead of 900, or type 1 instead of 2.
  ASSERT_TRUE(DecodeText(d,
                         R"({"op":0,"s":5,"t":"INTERACTION_CREATE","d":{"version":1,"type":2,"token":"secret","member":)"
                         R"({"user":{"id":"42","username":"p"},"roles":[],"permissions":"0"},"id":"900","guild_id":"77",)"
                         R"("data":{"type":1,"name":"show-team","id":"55","options":[]},"channel_id":"10","application_id":"22"}})",
                         f, error));
  const Interaction& in = f.interaction.interaction;
  EXPECT_EQ(in.id, "900");
  EXPECT_EQ(in.application_id, "22");
  EXPECT_EQ(in.type, 2);
  EXPECT_EQ(in.data.name, "show-team");
  EXPECT_EQ(in.data.id, "55");
  EXPECT_EQ(in.data.type, 1);
  EXPECT_EQ(in.guild_id, "77");
  EXPECT_EQ(in.channel_id, "10");
  ASSERT_TRUE(in.member);
  EXPECT_EQ(in.member->user.id, "42");
  // In a guild the sender comes inside member, so the separate user stays unset.
  EXPECT_FALSE(in.user);
  EXPECT_EQ(in.token, "secret");

  ASSERT_TRUE(DecodeText(d, R"({"op":0,"s":6,"t":"INTERACTION_CREATE","d":{"id":"901","type":3,"user":{"id":"43"},"channel_id":"9","token":"t"}})",
                         f, error));
  // The payload before this one had a member and a guild. Both must be cleared here, or an
  // interaction from a direct message would look as if it came from guild 77.
  EXPECT_FALSE(f.interaction.interaction.member);
  ASSERT_TRUE(f.interaction.interaction.user);
  EXPECT_EQ(f.interaction.interaction.user->id, "43");
  EXPECT_TRUE(f.interaction.interaction.guild_id.empty());

  ASSERT_TRUE(DecodeText(d, R"({"d":{"heartbeat_interval":45000,"_trace":["x"]},"op":10,"s":null,"t":null})", f, error));
  EXPECT_EQ(f.op, Opcode::kHello);
  EXPECT_EQ(f.heartbeat_interval, 45000);
  // A null sequence number leaves seq unset, and the 6 of the previous payload must not linger.
  EXPECT_FALSE(f.seq);
  // Here d is a bare boolean, not an object.
  ASSERT_TRUE(DecodeText(d, R"({"op":9,"d":true})", f, error));
  EXPECT_TRUE(f.resumable);
  // An event the client has no use for still carries a sequence number, which heartbeats and a
  // resume must report.
  ASSERT_TRUE(DecodeText(d, R"({"op":0,"s":7,"t":"MESSAGE_CREATE","d":{"content":"ignored","id":"1"}})", f, error));
  EXPECT_EQ(f.event, Event::kOther);
  EXPECT_EQ(f.seq, 7);
}

// The refusals cover empty and cut-off text, a top level that is no object, a missing op, and
// values of the wrong type, such as a numeric guild ID.
TEST(Decoder, RefusesMalformedPayloads) {
  Decoder d;
  Frame f;
  std::string error;
  for (const char* json : {"", "{", "[1,2]", R"({"d":null})", R"({"op":"ten"})",
                           R"({"op":0,"t":"GUILD_CREATE","d":{"id":5}})",
                           R"({"op":0,"t":"READY","d":{"user":{"id":"1"},"session_id":)"}) {
    SCOPED_TRACE(json);
    // Cleared each time, so that the message found below belongs to this payload and not to the
    // one before.
    error.clear();
    EXPECT_FALSE(DecodeText(d, json, f, error));
    EXPECT_FALSE(error.empty());
  }
  ASSERT_TRUE(DecodeText(d, R"({"op":11})", f, error));  // still usable afterwards
  EXPECT_EQ(f.op, Opcode::kHeartbeatAck);
}

// The address space this process has mapped, from /proc.
std::size_t MappedBytes() {
  // The VmSize line gives the size in kB. Cutting the 7 characters of its label leaves the number,
  // at whose end stoull stops, and the shift by 10 turns it into bytes: 2048 kB becomes 2097152.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  return 0;
}

// Under an address-space limit a large payload fails for lack of memory, which is no fault of the
// payload's and is told apart from one; a malformed payload is still malformed. Run in a child, whose
// limit the test does not share.
TEST(Decoder, ToldWhenAPayloadFailsForLackOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space unlimited";
#endif
  // Both answers are checked per row, because a failed decode alone does not tell a lack of memory
  // from a malformed payload.
  struct Row {
    const char* name;
    std::string json;
    bool decodes;
    bool for_memory;
  };
  std::string big = R"({"op":0,"s":3,"t":"GUILD_CREATE","d":{"id":"77","voice_states":[)";
  while (big.size() < (48u << 20)) big += R"({"user_id":"123456789012345678","channel_id":"10"},)";
  // The entries added by the loop each end in a comma, so one more without it closes the list. The
  // text has to be valid JSON, or the row could fail for the wrong reason.
  big += R"({"user_id":"1","channel_id":"10"}]}})";
  const Row rows[] = {
      {"a GUILD_CREATE of 48 MiB", big, false, true},
      {"a small payload", R"({"op":11})", true, false},
      {"a malformed payload", R"({"op":0,"t":"GUILD_CREATE","d":{"id":5}})", false, false},
  };
  // Padded before the fork, so the child finds the texts in its memory and need not copy 48 MiB
  // under its limit.
  std::vector<std::string> padded;
  for (const Row& r : rows) padded.push_back(r.json + std::string(64, '\0'));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it never goes on with the parent's remaining
  // tests or flushes output buffered before the fork.
  if (child == 0) {
    // Room for a few MiB more, far less than reading 48 MiB takes.
    struct rlimit limit {};
    // Measured in the child itself, since the limit counts what is already mapped. Lowering the
    // hard limit too cannot be undone, which is harmless in a process about to end.
    limit.rlim_cur = limit.rlim_max = MappedBytes() + (24u << 20);
    // Status 100 cannot be mistaken for a result: three rows set bits 0 to 2, which give 7 at
    // most.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
    Decoder d;
    Frame f;
    std::string error;
    // One bit per row carries the results out through the exit status. If rows 1 and 2 went wrong,
    // it would be 2 + 4 = 6.
    int wrong = 0;
    // The same Decoder takes the rows in turn, so after running out of memory it must decode a
    // small payload and no longer report the earlier cause.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      bool ok = d.Decode(padded[i].data(), rows[i].json.size(), padded[i].size(), f, error);
      if (ok != rows[i].decodes || d.FailedForMemory() != rows[i].for_memory) wrong |= 1 << i;
    }
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The status bits mean something only after a normal exit; a child killed by a signal is
  // reported as such.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 100) << "setrlimit failed";
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0) << rows[i].name << ": expected "
                                                 << (rows[i].decodes ? "decoded" : rows[i].for_memory ? "failed for lack of memory" : "malformed");
}

// Compresses one message on a stream the caller keeps open, so later messages may refer back to
// earlier ones. The sync flush ends the output on a byte boundary with 00 00 ff ff, the mark that
// a payload is complete.
std::vector<std::uint8_t> CompressStream(z_stream& z, const std::string& text) {
  // There is a single deflate call and no loop, so the output must fit at once; the extra 1024
  // bytes cover short texts, which can grow.
  std::vector<std::uint8_t> out(text.size() + 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.erase(out.end() - z.avail_out, out.end());  // only shrinks, unlike resize
  return out;
}

TEST(Inflater, OneContextPerConnectionAndPayloadsSplitAcrossMessages) {
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  Inflater in(Compression::kZlibStream);
  std::string big(300000, 'x');  // bigger than the first output buffer
  for (const std::string& text : {std::string(R"({"op":10})"), big, std::string(R"({"op":11})")}) {
    auto bytes = CompressStream(z, text);
    // Split in three WebSocket messages; only the last one ends with the flush suffix.
    std::size_t a = bytes.size() / 3, b = 2 * bytes.size() / 3;
    ASSERT_EQ(*in.Feed({bytes.data(), a}), Inflater::Fed::kPart);
    ASSERT_EQ(*in.Feed({bytes.data() + a, b - a}), Inflater::Fed::kPart);
    auto done = in.Feed({bytes.data() + b, bytes.size() - b});
    ASSERT_TRUE(done && *done == Inflater::Fed::kPayload);
    EXPECT_EQ(std::string(in.data(), in.size()), text);
    // The room behind the text is what lets the payload go to the decoder without being copied
    // into a larger buffer.
    EXPECT_GE(in.capacity() - in.size(), Inflater::kPadding);
  }
  deflateEnd(&z);
  // Ends with the flush suffix, so it counts as a whole message and gets inflated; its first byte
  // does not name the deflate method, so the stream has to be refused rather than awaited.
  std::vector<std::uint8_t> junk = {1, 2, 3, 4, 0, 0, 0xff, 0xff};
  Inflater fresh(Compression::kZlibStream);
  EXPECT_FALSE(fresh.Feed(junk));
}

// What Discord's gateway does to each payload on one connection: zlib-stream ends every message
// with a sync flush; zstd-stream flushes every message without ending the frame.
class Sender {
 public:
  // The zstd context exists by the time the body runs, because c_ is set by its member
  // initializer. The zlib stream is opened only when it is the one in use.
  explicit Sender(Compression c) : zstd_(c == Compression::kZstdStream) {
    if (zstd_) ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 3);
    else EXPECT_EQ(deflateInit(&z_, Z_BEST_SPEED), Z_OK);
  }
  ~Sender() {
    // Freed for both kinds, as c_ is created for both, whereas z_ may be closed only if it was
    // opened.
    ZSTD_freeCCtx(c_);
    if (!zstd_) deflateEnd(&z_);
  }
  // A copy would free the same zstd context a second time.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  std::vector<std::uint8_t> Text(const std::string& text) { return Message(text, text.size()); }
  // `size` bytes of `fill` in one message without holding them: what a hostile or huge payload
  // costs the sender is a few hundred KB.
  std::vector<std::uint8_t> Fill(std::size_t size, char fill) { return Message(std::string(1 << 20, fill), size); }
  // zstd: ends the frame; the next message starts another.
  std::vector<std::uint8_t> EndFrame() {
    // Meant for a zstd sender only. There is no new input; the call just writes out the end of the
    // frame.
    std::vector<std::uint8_t> out;
    Put(out, {}, ZSTD_e_end);
    return out;
  }

 private:
  // `size` bytes of `chunk` repeated, in one message.
  std::vector<std::uint8_t> Message(const std::string& chunk, std::size_t size) {
    std::vector<std::uint8_t> out;
    // Only the last piece flushes, which makes the whole a single message. A size of 2.5 MiB from
    // a 1 MiB chunk goes out as 1, 1 and 0.5 MiB, and left reaches 0 just before the third is
    // written. With a size of 0 the loop is skipped and the result is empty.
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, chunk.size());
      left -= n;
      std::string_view part(chunk.data(), n);
      if (zstd_) Put(out, part, left == 0 ? ZSTD_e_flush : ZSTD_e_continue);
      else Deflate(out, part, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    }
    return out;
  }
  void Put(std::vector<std::uint8_t>& out, std::string_view in, ZSTD_EndDirective how) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::vector<std::uint8_t> part(1 << 16);
    for (;;) {
      ZSTD_outBuffer output{part.data(), part.size(), 0};
      std::size_t left = ZSTD_compressStream2(c_, &output, &input, how);
      EXPECT_FALSE(ZSTD_isError(left));
      out.insert(out.end(), part.data(), part.data() + output.pos);
      // Continuing is done once the input is taken, as zstd may hold data back for later. A flush
      // or a frame end must also wait for left to be 0, or the tail of the message would be
      // missing. An error ends the loop too, since it would otherwise never finish.
      if (ZSTD_isError(left) || (input.pos == input.size && (how == ZSTD_e_continue || left == 0))) return;
    }
  }
  void Deflate(std::vector<std::uint8_t>& out, std::string_view in, int flush) {
    std::vector<std::uint8_t> part(1 << 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    do {
      z_.next_out = part.data();
      z_.avail_out = static_cast<uInt>(part.size());
      // A buffer error is allowed: when the last output filled the buffer exactly, the loop calls
      // once more and zlib may find nothing left to do.
      EXPECT_NE(deflate(&z_, flush), Z_STREAM_ERROR);
      out.insert(out.end(), part.data(), part.data() + (part.size() - z_.avail_out));
    } while (z_.avail_out == 0 || z_.avail_in > 0);
  }

  bool zstd_;
  ZSTD_CCtx* c_ = ZSTD_createCCtx();
  z_stream z_{};
};

// JSON of `size` bytes that does not repeat itself: it inflates through many output steps.
std::string VariedJson(std::size_t size) {
  std::string s = R"({"op":0,"t":"GUILD_CREATE","s":2,"d":{"id":"1","members":[)";
  // Stops at the first entry that reaches the size, so the text ends a little past it. The numbers
  // jump about to keep the text from compressing away: entry 1 gets ID 654435747 and name u1.
  for (std::uint64_t i = 0; s.size() < size; ++i)
    s += R"({"user":{"id":")" + std::to_string(i * 2654435761u % 1000000007u) + R"(","username":"u)" +
         std::to_string(i * i % 99991) + R"("}},)";
  // The empty object takes up the comma left by the last entry, which keeps the JSON valid.
  s += "{}]}}";
  return s;
}

TEST(Inflater, ZstdStreamKeepsOneContextAndTakesEveryMessageWholeWhateverItsSize) {
  Sender z(Compression::kZstdStream);
  Inflater in(Compression::kZstdStream);
  // Past the first output buffer, past a few doublings, and far past any fixed buffer of a few MB.
  const std::vector<std::string> texts = {R"({"op":10})", VariedJson(300000), R"({"op":11})", VariedJson(3u << 20),
                                          VariedJson(20u << 20), R"({"op":11})"};
  // The compressed messages are kept, because one of them is fed again later to a fresh context.
  std::vector<std::vector<std::uint8_t>> sent;
  for (const std::string& text : texts) {
    sent.push_back(z.Text(text));
    auto fed = in.Feed(sent.back());
    ASSERT_TRUE(fed) << fed.error().message();
    ASSERT_EQ(*fed, Inflater::Fed::kPayload);
    ASSERT_EQ(in.size(), text.size());
    EXPECT_TRUE(std::string_view(in.data(), in.size()) == text);
    EXPECT_GE(in.capacity() - in.size(), Inflater::kPadding);
    // The padding must be zeroed for each payload: a short one after a long one would otherwise be
    // followed by remains of the long text.
    EXPECT_EQ(std::string_view(in.data() + in.size(), Inflater::kPadding), std::string(Inflater::kPadding, '\0'));
    // Comes after the checks, because giving back memory may replace the buffer that data() points
    // into.
    in.GiveBack();
  }
  // The same context goes on when a frame ends and the next one starts inside a message.
  auto end = z.EndFrame();
  auto next = z.Text(R"({"op":1})");
  // The end of one frame and the start of the next arrive as one message and must yield one
  // payload, holding just the new text.
  end.insert(end.end(), next.begin(), next.end());
  auto fed = in.Feed(end);
  ASSERT_TRUE(fed && *fed == Inflater::Fed::kPayload);
  EXPECT_EQ(std::string(in.data(), in.size()), R"({"op":1})");
  // A later message leans on what came before it: alone, in a fresh context, it is no stream at all.
  Inflater fresh(Compression::kZstdStream);
  // The third message was written in the middle of a frame, so it has no frame header of its own.
  auto alone = fresh.Feed(sent[2]);
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().message().find("zstd stream broken"), std::string::npos);
  // A broken stream and one given up for its size are both errors, and gave_up tells them apart.
  EXPECT_FALSE(fresh.gave_up());
  // Nor does a zlib stream pass for one.
  Sender zlib(Compression::kZlibStream);
  Inflater other(Compression::kZstdStream);
  EXPECT_FALSE(other.Feed(zlib.Text(R"({"op":10})")));
}

TEST(Inflater, SkipsAPayloadOverTheCapAndGivesBackWhatAnOutsizedOneGrew) {
  struct Case {
    const char* name;
    std::size_t size;
    Inflater::Fed fed;
  };
  const Case cases[] = {
      {"ordinary", 200 << 10, Inflater::Fed::kPayload},
      {"large but under the cap", 48u << 20, Inflater::Fed::kPayload},
      {"exactly the cap", Inflater::kMaxOutput, Inflater::Fed::kPayload},
      {"one byte over the cap", Inflater::kMaxOutput + 1, Inflater::Fed::kSkipped},
      {"an unknown event of 200 MB", 200u << 20, Inflater::Fed::kSkipped},
  };
  for (Compression kind : {Compression::kZstdStream, Compression::kZlibStream}) {
    SCOPED_TRACE(kind == Compression::kZstdStream ? "zstd-stream" : "zlib-stream");
    Sender z(kind);
    Inflater in(kind);
    // The cases share one stream and one Inflater, so each also shows that the payload before it,
    // skipped or not, left both usable.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto fed = in.Feed(z.Fill(c.size, 'x'));
      ASSERT_TRUE(fed) << fed.error().message();
      EXPECT_EQ(*fed, c.fed);
      // The buffer never grows past the cap, whatever the payload inflates to.
      EXPECT_LE(in.capacity(), Inflater::kMaxOutput + 4096 + Inflater::kPadding);
      if (*fed == Inflater::Fed::kPayload) {
        ASSERT_EQ(in.size(), c.size);
        EXPECT_EQ(std::string_view(in.data(), in.size()).find_first_not_of('x'), std::string_view::npos);
      } else {
        // A skipped payload is still inflated to its end, without being kept, so its full size is
        // known: 209715200 bytes for the last case.
        EXPECT_EQ(in.skipped(), c.size);
      }
      // True when the payload was larger than what the Inflater keeps between messages, and that
      // includes the skipped ones, which had grown the buffer before they went over the cap.
      EXPECT_EQ(in.GiveBack(), c.size > Inflater::kKeep);
      EXPECT_LE(in.capacity(), Inflater::kKeep + Inflater::kPadding);
      // The stream stays in step: the next payload comes out whole.
      auto next = in.Feed(z.Text(R"({"op":11})"));
      ASSERT_TRUE(next && *next == Inflater::Fed::kPayload);
      EXPECT_EQ(std::string(in.data(), in.size()), R"({"op":11})");
    }
    // Past what is worth inflating only to keep in step, the stream is given up.
    auto bomb = in.Feed(z.Fill(Inflater::kMaxSkipped + (1 << 20), 'y'));
    EXPECT_FALSE(bomb);
    // This has to be the last message of the stream: inflating stopped midway, so nothing after it
    // could be read in step.
    EXPECT_TRUE(in.gave_up());
  }
}

// Of the address only host, port and path are taken over. The third case keeps /path/x but loses
// its query and fragment, which are replaced by the client's own version, encoding and
// compression. Without a port it is 443, and an IPv6 host loses its brackets.
TEST(GatewayUrl, RebuildsTheQueryAndRefusesUnsafeAddresses) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://gateway.discord.gg", true, "gateway.discord.gg", "443", "/"},
      {"wss://gateway.discord.gg/?v=6&encoding=etf", true, "gateway.discord.gg", "443", "/"},
      {"WSS://resume.example:8443/path/x?compress=zstd-stream#frag", true, "resume.example", "8443", "/path/x"},
      {"wss://127.0.0.1:5000", true, "127.0.0.1", "5000", "/"},
      {"wss://[::1]:9000/", true, "::1", "9000", "/"},
      {"ws://gateway.discord.gg", false, "", "", ""},  // never plain text
      {"ws://127.0.0.1:5000", false, "", "", ""},
      {"https://gateway.discord.gg", false, "", "", ""},
      {"wss://user@evil.example", false, "", "", ""},
      {"wss://host\r\nX: y/", false, "", "", ""},
      {"wss://host/pa th", false, "", "", ""},
      {"wss://host:99999", false, "", "", ""},
      {"wss://:443", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseGatewayUrl(c.url);
    // Stops the test on a mismatch, so the fields below are never read from a failed result.
    ASSERT_EQ(a.has_value(), c.ok);
    // The empty strings in the refused rows are fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->target, std::string(c.target) + "?v=9&encoding=json&compress=zstd-stream");
    // The compression named in the query must follow the argument, since the Inflater at this end
    // is created for one kind and refuses the other.
    auto zlib = ParseGatewayUrl(c.url, Compression::kZlibStream);
    ASSERT_TRUE(zlib);
    EXPECT_EQ(zlib->target, std::string(c.target) + "?v=9&encoding=json&compress=zlib-stream");
  }
}

}  // namespace
}  // namespace fcb::discord::gateway
