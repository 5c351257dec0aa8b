// The public API: REST faults, the records and the waits.

#include <algorithm>

#include "sim_impl.hpp"

namespace sim {

// The predicate copies the match into out while it holds mu, so WaitUntil's own result can be
// ignored: an empty out already means the time ran out. A callback recorded before the call counts
// too, and the earliest one in the list wins.
std::optional<CallbackInfo> Simulator::WaitForCallback(std::string_view interaction_id, Ms timeout) const {
  std::optional<CallbackInfo> out;
  WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        for (const auto& c : impl_->callbacks)
          if (c.interaction_id == interaction_id) {
            out = c;
            return true;
          }
        return false;
      },
      timeout);
  return out;
}

std::vector<CallbackInfo> Simulator::Callbacks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->callbacks;
}


// Appends one more entry, so earlier faults for the same route stay in the list. The unused
// trailing fields are filled with an empty rate-limit spec and a zero delay.
void Simulator::FailRoute(RouteMatch match, int status, std::string body, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kFail, std::move(match), times, status, std::move(body), {}, Ms(0)});
}
void Simulator::LoseAnswer(RouteMatch match, int status, std::string body, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kLoseAnswer, std::move(match), times, status, std::move(body), {}, Ms(0)});
}
void Simulator::RateLimitRoute(RouteMatch match, RateLimitSpec spec, int times) {
  std::lock_guard lk(impl_->mu);
  // The status is fixed at 429, HTTP's Too Many Requests, and the body is left empty.
  impl_->faults.push_back({Impl::Fault::kRateLimit, std::move(match), times, 429, {}, std::move(spec), Ms(0)});
}
void Simulator::DelayRoute(RouteMatch match, Ms delay, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kDelay, std::move(match), times, 0, {}, {}, delay});
}
// Bucket rules live in their own list and carry no times count; ClearFaults empties that list as
// well.
void Simulator::SetRateLimit(RouteMatch match, std::string bucket, int limit, Ms window) {
  std::lock_guard lk(impl_->mu);
  impl_->bucket_rules.push_back({std::move(match), std::move(bucket), limit, window});
}
void Simulator::UnknownWebhookAfterDeferral(int calls, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->unknown_webhook_calls = calls;
  impl_->unknown_webhook_deferrals = times;
}
// Resets the webhook counters and bucket rules along with the faults. DM refusals stay in force
// and have to be lifted user by user with refuse set to false.
void Simulator::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->unknown_webhook_calls = 0;
  impl_->unknown_webhook_deferrals = 0;
  impl_->bucket_rules.clear();
}
void Simulator::RefuseDMs(std::string_view user_id, bool refuse) {
  std::lock_guard lk(impl_->mu);
  // Lifting a refusal that was never made is harmless, as erasing an absent key does nothing.
  if (refuse) impl_->refused_dm.insert(std::string(user_id));
  else impl_->refused_dm.erase(std::string(user_id));
}

void Simulator::RefuseDMChannel(std::string_view user_id, bool refuse) {
  std::lock_guard lk(impl_->mu);
  if (refuse) impl_->refused_dm_channel.insert(std::string(user_id));
  else impl_->refused_dm_channel.erase(std::string(user_id));
}
// Uses find, so asking about a user without a DM channel gives nullopt and adds no entry.
std::optional<std::string> Simulator::DMChannelOf(std::string_view user_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->dm_of_user.find(std::string(user_id));
  if (it == impl_->dm_of_user.end()) return std::nullopt;
  return it->second;
}

// Defines one locked snapshot getter per record list. The element type is taken from the member
// itself, so the getter follows a change of the container's type, and building from begin and end
// turns whatever sequence it is into a vector. The copy is made before the lock is released, so
// callers can walk it freely.
#define SIM_COPY(name, member)                 \
  std::vector<decltype(Simulator::Impl::member)::value_type> Simulator::name() const { \
    std::lock_guard lk(impl_->mu);             \
    return {impl_->member.begin(), impl_->member.end()}; \
  }
SIM_COPY(Requests, requests)
SIM_COPY(ClientFrames, client_frames)
SIM_COPY(ServerFrames, server_frames)
SIM_COPY(Identifies, identifies)
SIM_COPY(Resumes, resumes)
SIM_COPY(Messages, messages)
SIM_COPY(Violations, violations)
#undef SIM_COPY

std::vector<RestRequest> Simulator::Requests(const RouteMatch& match) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RestRequest> out;
  for (const auto& r : impl_->requests)
    if (Matches(match, r.method, r.path)) out.push_back(r);
  return out;
}

std::vector<ConnectionInfo> Simulator::Connections() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ConnectionInfo> out;
  // An entry may belong to a connection that is no longer open; info.open tells them apart.
  for (const auto& [id, c] : impl_->conns) out.push_back(c.info);
  return out;
}

std::vector<SessionInfo> Simulator::Sessions() const {
  std::lock_guard lk(impl_->mu);
  std::vector<SessionInfo> out;
  for (const auto& sid : impl_->session_order) {
    // at() throws for an unknown id, so an id in session_order must keep its entry in sessions.
    const auto& s = impl_->sessions.at(sid);
    out.push_back({s.id, s.shard_id, s.shard_count, s.intents, s.conn, s.valid, s.seq});
  }
  return out;
}

std::vector<MessageInfo> Simulator::Messages(std::string_view channel_id) const {
  std::lock_guard lk(impl_->mu);
  std::vector<MessageInfo> out;
  for (const auto& m : impl_->messages)
    if (m.channel_id == channel_id) out.push_back(m);
  return out;
}

std::vector<StoredCommand> Simulator::Commands(std::string_view guild_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->commands.find(std::string(guild_id));
  return it == impl_->commands.end() ? std::vector<StoredCommand>{} : it->second;
}

// Read without mu because the counter is atomic. It grows when a socket write completes, not when
// a dispatch is queued.
std::uint64_t Simulator::DispatchesSent() const { return impl_->dispatches_sent.load(); }

// Leaves connections, sessions, commands and the dispatch counter alone. After this call the waits
// on identifies, resumes, client frames, requests, messages and callbacks count from zero again,
// while WaitForConnections and WaitForDispatchesSent still count from before.
void Simulator::ClearRecords() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
  impl_->client_frames.clear();
  impl_->server_frames.clear();
  impl_->identifies.clear();
  impl_->resumes.clear();
  impl_->callbacks.clear();
  impl_->messages.clear();
  impl_->violations.clear();
}

// The predicate is called with mu released, since the predicates here lock it themselves. It is
// tested before the clock is looked at, so a zero timeout still gets an answer about the present
// state.
bool Simulator::WaitUntil(const std::function<bool()>& predicate, Ms timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard lk(impl_->mu);
      // The generation is read before the predicate runs, so a change between the test and the
      // wait isn't lost. If it reads 7, the predicate fails and a change then makes it 8, the wait
      // below sees 8 != 7 and returns at once.
      gen = impl_->generation;
    }
    if (predicate()) return true;
    std::unique_lock lk(impl_->mu);
    // Also wake now and then: some conditions (bytes written) change without a notification.
    auto until = std::min(deadline, Clock::now() + Ms(20));
    impl_->cv.wait_until(lk, until, [&] { return impl_->generation != gen; });
    if (Clock::now() >= deadline) {
      // Unlocked first because the predicate takes mu. This last test catches a change that came
      // during the final wait.
      lk.unlock();
      return predicate();
    }
  }
}

// Counts sessions that are valid and attached to a connection that is open and not closing. With
// three sessions, one invalid and one on a closing connection, k is 1 and a wait for n = 2 goes
// on.
bool Simulator::WaitForSessions(std::size_t n, Ms timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        std::size_t k = 0;
        for (const auto& [id, s] : impl_->sessions) {
          if (!s.valid || !s.conn) continue;
          auto c = impl_->conns.find(s.conn);
          if (c != impl_->conns.end() && c->second.info.open && !c->second.closing) ++k;
        }
        return k >= n;
      },
      timeout);
}

// count is a total since the last ClearRecords, not a number of new arrivals: with 2 already
// recorded, waiting for the next one means passing 3.
bool Simulator::WaitForIdentifies(std::size_t count, Ms timeout) const {
  return WaitUntil([&] { std::lock_guard lk(impl_->mu); return impl_->identifies.size() >= count; }, timeout);
}
bool Simulator::WaitForResumes(std::size_t count, Ms timeout) const {
  return WaitUntil([&] { std::lock_guard lk(impl_->mu); return impl_->resumes.size() >= count; }, timeout);
}
// Counts the entries of conns whatever their state, unlike WaitForSessions.
bool Simulator::WaitForConnections(std::size_t total, Ms timeout) const {
  return WaitUntil([&] { std::lock_guard lk(impl_->mu); return impl_->conns.size() >= total; }, timeout);
}
bool Simulator::WaitForClientFrame(int op, std::size_t count, Ms timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        return static_cast<std::size_t>(std::count_if(impl_->client_frames.begin(), impl_->client_frames.end(),
                                                      [&](const ClientFrame& f) { return f.op == op; })) >= count;
      },
      timeout);
}
std::optional<RestRequest> Simulator::WaitForRequest(const RouteMatch& match, Ms timeout, std::size_t index) const {
  std::optional<RestRequest> out;
  WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        std::size_t k = 0;
        for (const auto& r : impl_->requests)
          if (Matches(match, r.method, r.path) && k++ == index) {
            out = r;
            return true;
          }
        return false;
      },
      timeout);
  return out;
}
// index counts from 0 within the channel; messages of other channels don't advance it.
std::optional<MessageInfo> Simulator::WaitForMessage(std::string_view channel_id, Ms timeout, std::size_t index) const {
  std::optional<MessageInfo> out;
  WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        std::size_t k = 0;
        for (const auto& m : impl_->messages)
          if (m.channel_id == channel_id && k++ == index) {
            out = m;
            return true;
          }
        return false;
      },
      timeout);
  return out;
}
// The session's write handler raises this counter without notifying cv, so WaitUntil's 20 ms
// wake-up is what notices it.
bool Simulator::WaitForDispatchesSent(std::uint64_t count, Ms timeout) const {
  return WaitUntil([&] { return impl_->dispatches_sent.load() >= count; }, timeout);
}

}  // namespace sim
