/*
 * Runs requests on threads of their own against a request broker and checks which answer, if any,
 * comes back. A request sends the recording sink an event with an id and its payload, then blocks
 * until the broker resolves that id or something ends the wait. The tests therefore take the event
 * before they resolve, cancel, close or drop anything, since the event is where the id comes from.
 * The endings without an answer that are tried here give JSON null.
 */
#include "engine/kernel/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/recording_sink.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::RecordingSink;
using namespace std::chrono_literals;

// One request running on its own thread.
class PendingRequest {
 public:
  // The thread starts inside the initializer list and writes answer_ through this, so the object
  // must stay at one address; the tests that keep several hold them by unique_ptr.
  PendingRequest(const Requester& requester, std::string kind, json::Json payload,
                 CancellationToken cancel = CancellationToken::never())
      : thread_(
            [this, requester, kind = std::move(kind), payload = std::move(payload),
             cancel = std::move(cancel)] { answer_ = requester.request(kind, payload, cancel); }) {}

  // Waits for the request to return and gives its answer.
  json::Json answer() {
    // Joining first orders the read of answer_ after the thread's write, and the joinable check
    // lets a second call return the same answer.
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  // Declared before thread_ so that it exists before the thread can write to it and is destroyed
  // only after the jthread has joined. The text start value keeps a request that never stored an
  // answer apart from one answered with null.
  json::Json answer_ = "unanswered";
  std::jthread thread_;
};

TEST(RequestCtxTest, ConcurrentRequestsGetDistinctIdsAndOnlyTheirOwnAnswers) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  constexpr int kRequests = 8;
  std::vector<std::unique_ptr<PendingRequest>> pending;
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(std::make_unique<PendingRequest>(requests.requester(), "questions",
                                                       json::Json{{"asker", i}}));
  }

  std::map<int, std::uint64_t> id_of;  // asker -> request id
  for (int i = 0; i < kRequests; ++i) {
    auto asked = sink.wait_for<AgentEvent::Request>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, "questions");
    // Threads reach the broker in no fixed order, so the asker number in the payload is what links
    // an id to its request.
    id_of[asked->payload->at("asker").get<int>()] = asked->request_id;
  }
  // Which asker got which id is up to the scheduler. Only the set is fixed, and comparing it with
  // 1 to 8 shows both that no id repeats and that numbering starts at 1.
  std::set<std::uint64_t> ids;
  for (const auto& [asker, id] : id_of) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Answered newest first, so no request can get an answer by arriving first.
  for (auto it = id_of.rbegin(); it != id_of.rend(); ++it) {
    requests.resolve(it->second, json::Json{{"for", it->first}});
  }
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(pending[i]->answer(), (json::Json{{"for", i}})) << "asker " << i;
  }
}

TEST(RequestCtxTest, AnAnswerForAnIdNobodyWaitsForChangesNothing) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  PendingRequest waiting(requests.requester(), "approval", nullptr);
  auto asked = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  // The first id of a broker is 1, so this resolves id 41, which no request holds.
  requests.resolve(asked->request_id + 40, "stray");
  requests.resolve(asked->request_id, "mine");
  requests.resolve(asked->request_id, "again");  // already answered
  EXPECT_EQ(waiting.answer(), "mine");
}

TEST(RequestCtxTest, ARequestThatTimesOutAnswersNullAndALateAnswerIsIgnored) {
  ManualClock clock;
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, 2s, clock);

  PendingRequest first(requests.requester(), "approval", nullptr);
  auto asked = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  // The clock may move only once the request is asleep on it; an earlier advance would be spent
  // before the two-second wait began, and nothing would move the clock again.
  clock.wait_for_sleepers(1);
  clock.advance(2s);
  EXPECT_TRUE(first.answer().is_null());

  PendingRequest second(requests.requester(), "approval", nullptr);
  auto asked_again = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked_again);
  EXPECT_EQ(asked_again->request_id, asked->request_id + 1) << "ids are never reused";
  requests.resolve(asked->request_id, "late");
  requests.resolve(asked_again->request_id, "in time");
  EXPECT_EQ(second.answer(), "in time");
}

TEST(RequestCtxTest, CancelPendingAnswersEveryWaitingRequestWithNullButNotLaterOnes) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  std::vector<std::unique_ptr<PendingRequest>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<PendingRequest>(requests.requester(), "approval", i));
    // Taking each event before starting the next request ensures that all three are under way when
    // cancel_pending runs.
    ASSERT_TRUE(sink.wait_for<AgentEvent::Request>());
  }
  requests.cancel_pending();
  for (auto& request : waiting) EXPECT_TRUE(request->answer().is_null());

  PendingRequest after(requests.requester(), "approval", nullptr);
  auto asked = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  // The cancelled requests used ids 1 to 3, and cancelling does not reset the counter.
  EXPECT_EQ(asked->request_id, 4u);
  requests.resolve(asked->request_id, "allow");
  EXPECT_EQ(after.answer(), "allow");
}

TEST(RequestCtxTest, ACancelledTokenEndsTheRequestWithNull) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  CancellationToken cancel;
  PendingRequest waiting(requests.requester(), "approval", nullptr, cancel);
  auto asked = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  cancel.cancel();
  EXPECT_TRUE(waiting.answer().is_null());
  requests.resolve(asked->request_id, "late");  // harmless
}

TEST(RequestCtxTest, ADroppedSessionAnswersNullNowAndLater) {
  auto [events, sink] = RecordingSink::open();
  // Only the broker holds a sender of the host's channel.
  std::optional<RequestCtx> requests(std::in_place, std::move(events), std::nullopt);
  Requester surviving = requests->requester();
  PendingRequest waiting(surviving, "approval", nullptr);
  ASSERT_TRUE(sink.wait_for<AgentEvent::Request>());

  requests.reset();
  EXPECT_TRUE(waiting.answer().is_null());
  // Runs on the test's own thread with no time limit, so it must return null by itself; the count
  // of 1 below shows that it sent no event either.
  EXPECT_TRUE(surviving.request("approval", nullptr).is_null());
  EXPECT_TRUE(sink.wait_closed()) << "a requester that outlives its session keeps no channel open";
  EXPECT_EQ(sink.count<AgentEvent::Request>(), 1u);
}

TEST(RequestCtxTest, AClosedBrokerAnswersNullNowAndLaterButStillEmits) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  PendingRequest waiting(requests.requester(), "approval", nullptr);
  ASSERT_TRUE(sink.wait_for<AgentEvent::Request>());

  requests.close();
  EXPECT_TRUE(waiting.answer().is_null());
  // The requester is fetched after close(), so this covers new requests as well as the wait that
  // had already begun.
  EXPECT_TRUE(requests.requester().request("approval", nullptr).is_null());
  EXPECT_EQ(sink.count<AgentEvent::Request>(), 1u);
  requests.emit(AgentEvent::Warning{"still delivered"});
  EXPECT_TRUE(sink.wait_for<AgentEvent::Warning>());
}

TEST(RequestCtxTest, AQuestionTheHostCannotSeeAnswersNullAtOnce) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  { RecordingSink gone = std::move(sink); }  // the host dropped its receiver
  EXPECT_TRUE(requests.requester().request("approval", nullptr).is_null());
  requests.emit(AgentEvent::Warning{"dropped without an error"});
}

TEST(RequestCtxTest, EventsArriveInEmissionOrder) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  requests.emit(AgentEvent::RoundStarted{});
  requests.emit(AgentEvent::TextDelta{"a"});
  requests.emit(AgentEvent::TurnComplete{StopReason::Stopped});
  sink.drain();
  EXPECT_EQ(sink.events(),
            (std::vector<AgentEvent>{AgentEvent::RoundStarted{}, AgentEvent::TextDelta{"a"},
                                     AgentEvent::TurnComplete{StopReason::Stopped}}));
}

}  // namespace
}  // namespace vintrel::kernel
