// How many dispatches per second the simulator pushes to one gateway client, plain and zlib-stream.
//   discord-sim-throughput [count]

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim/simulator.hpp"
#include "sim/ws_client.hpp"

namespace {

// Measures dispatch rate over a full gateway session. Run starts its own simulator, connects and
// identifies one client, then lets a producer thread queue prebuilt payloads while the calling
// thread receives and counts them. main runs this once plain and once compressed, one after the
// other, so the two figures share no simulator or connection.
double Run(std::size_t count, bool zlib) {
  sim::Options o;
  o.token = "t";
  o.heartbeat_interval_ms = 600000;
  o.threads = std::getenv("SIM_THREADS") ? std::atoi(std::getenv("SIM_THREADS")) : 1;
  sim::Simulator s(o);
  s.AddGuild(sim::MakeGuild("81384788765712384", 10));
  std::string url = s.gateway_url() + "/?v=9&encoding=json" + (zlib ? "&compress=zlib-stream" : "");
  auto c = sim::WsClient::Connect(url);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  auto& client = **c;
  client.Receive(sim::Ms(2000));  // Hello
  client.Send(R"({"op":2,"d":{"token":"t","intents":129,"properties":{"os":"linux","browser":"b","device":"b"}}})");
  client.ReceiveUntil("GUILD_CREATE", 0, sim::Ms(2000));
  // A realistic VOICE_STATE_UPDATE (about 600 bytes).
  std::vector<std::string> batch;
  // The suffix runs from 10000 to 10999, so every id has the same width and every payload the same
  // size.
  for (int i = 0; i < 1000; ++i)
    batch.push_back(
        R"({"member":{"user":{"id":"2000000000000)" + std::to_string(10000 + i) +
        R"(","username":"player","discriminator":"0","global_name":null,"avatar":null,"public_flags":0},"roles":[],"premium_since":null,"pending":false,"nick":null,"mute":false,"joined_at":"2021-06-01T12:00:00.000000+00:00","flags":0,"deaf":false,"communication_disabled_until":null,"avatar":null},"user_id":"2000000000000)" +
        std::to_string(10000 + i) +
        R"(","suppress":false,"session_id":"0123456789abcdef0123456789abcdef","self_video":false,"self_mute":false,"self_deaf":false,"request_to_speak_timestamp":null,"mute":false,"deaf":false,"channel_id":"81384788765712385","guild_id":"81384788765712384"})");
  std::size_t received = 0;
  auto start = sim::Clock::now();
  std::thread producer([&] {
    // Whole batches go out, so a count of 1500 queues 2000 events while the receiving loop stops
    // at 1500.
    for (std::size_t sent = 0; sent < count; sent += batch.size()) {
      s.DispatchMany("VOICE_STATE_UPDATE", batch, std::string("81384788765712384"));
      // Keep the queue bounded, as a real client drains it.
      while (s.DispatchesSent() + 20000 < sent) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (received < count) {
    auto m = client.Receive(sim::Ms(5000));
    if (!m) break;
    // With zlib-stream a message can carry only part of a flush; its text is then empty and it
    // isn't counted as a dispatch.
    if (!m->text.empty()) ++received;
  }
  auto secs = std::chrono::duration<double>(sim::Clock::now() - start).count();
  // The producer holds references to locals, so it must finish before Run returns. The elapsed
  // time is already taken, which keeps this wait out of the rate.
  producer.join();
  return static_cast<double>(received) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300000;
  std::printf("plain:       %.0f dispatches/s\n", Run(count, false));
  std::printf("zlib-stream: %.0f dispatches/s\n", Run(count, true));
}
