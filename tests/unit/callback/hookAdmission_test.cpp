#include "callback/hookAdmission.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using callback::HookAdmission;
using callback::HookClock;
using callback::HookHost;
using callback::HookJob;
using testing::ElementsAre;
using namespace std::chrono_literals;

// Puts nothing on the wire: keeps each started post, counted on its host as a new connection
// counts until its answer, as both writers count it.
struct FakeStarter final : HookAdmission::Starter {
    struct Started {
        HookJob job;
        HookHost* host;
    };
    std::vector<Started> onWire;
    std::vector<std::string> log;  // the label of every post started, in order
    void Start(HookJob job, HookHost& host, HookClock::time_point) override {
        ++host.active;
        ++host.attempts;
        log.push_back(job.body->substr(0, job.body->find('.')));
        onWire.push_back({std::move(job), &host});
    }
};

class Admission : public testing::Test {
protected:
    static constexpr std::size_t bodyBytes = 1000;

    callback::HookOptions options;
    FakeStarter starter;
    std::optional<HookAdmission> admission;
    HookClock::time_point now{};

    // What one post of this fixture counts toward the bounds: body, URL ("http://a/") and the
    // overhead.
    static constexpr std::size_t cost = bodyBytes + 9 + callback::PostOverheadBytes;

    void SetUp() override { options.connectionsPerHost = 2; }
    void Make() { admission.emplace(options, starter); }

    // Hands one post labelled LABEL to host HOST (one letter) over and admits it, as Post and
    // the hook thread do.
    HookAdmission::Taken Post(const std::string& host, const std::string& label,
                              std::uint64_t order = 0) {
        HookJob job;
        job.text = "http://" + host + "/";
        job.url = std::make_shared<callback::HookUrl>(callback::HookUrl{job.text, false});
        job.body =
            std::make_shared<const std::string>(label + std::string(bodyBytes - label.size(), '.'));
        job.order = order;
        const HookAdmission::Taken taken = admission->Take(std::move(job), now);
        std::vector<HookJob> batch;
        EXPECT_TRUE(admission->TakeHandedOver(batch));
        for (HookJob& j : batch) {
            admission->Arrive(std::move(j), now);
        }
        return taken;
    }

    // Answers the post on the wire labelled LABEL, as a writer does with a connection's first
    // answer, and lets what waited go on.
    void Answer(const std::string& label, bool succeeded = true) {
        for (auto it = starter.onWire.begin(); it != starter.onWire.end(); ++it) {
            if (it->job.body->starts_with(label + ".")) {
                HookJob job = std::move(it->job);
                HookHost& host = *it->host;
                starter.onWire.erase(it);
                --host.active;
                HookAdmission::AttemptEnded(host, succeeded);
                admission->Finish(std::move(job), succeeded, 200);
                admission->StartWaiting(host, now);
                admission->ForgetIfIdle(host);
                admission->AdmitReleased(now);
                return;
            }
        }
        ADD_FAILURE() << label << " is not on the wire";
    }
};

TEST_F(Admission, APostBeyondTheBudgetWithNothingWaitingIsRefused) {
    options.maxBytesInFlight = 2 * cost;
    Make();
    EXPECT_EQ(Post("a", "1"), HookAdmission::Taken::Wake);
    EXPECT_EQ(Post("b", "2"), HookAdmission::Taken::Wake);  // exactly at the budget: it fits
    EXPECT_EQ(Post("c", "3"), HookAdmission::Taken::Refused);
    EXPECT_THAT(starter.log, ElementsAre("1", "2"));
    const auto stats = admission->Stats();
    EXPECT_EQ(stats.started, 2u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.bytesInFlight, 2 * cost);
    Answer("1");
    EXPECT_EQ(Post("c", "4"), HookAdmission::Taken::Wake);  // the freed bytes take it
    EXPECT_THAT(starter.log, ElementsAre("1", "2", "4"));
}

TEST_F(Admission, OnlyTheFirstHandOverBeforeTheHookThreadTakesThemWakesIt) {
    Make();
    HookJob one;
    one.text = "http://a/";
    EXPECT_EQ(admission->Take(std::move(one), now), HookAdmission::Taken::Wake);
    HookJob two;
    two.text = "http://a/";
    EXPECT_EQ(admission->Take(std::move(two), now), HookAdmission::Taken::Queued);
    std::vector<HookJob> batch;
    ASSERT_TRUE(admission->TakeHandedOver(batch));
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].cost, 9 + callback::PostOverheadBytes);  // a null body counts as empty
    admission->Stop();
    EXPECT_FALSE(admission->TakeHandedOver(batch));
    admission->AbandonAll();
    for (HookJob& job : batch) {
        admission->Finish(std::move(job), false);
    }
    EXPECT_EQ(admission->Stats().inFlight, 0u);
}

// A full budget takes its room from the host with the most bytes waiting, oldest first; a post
// to that host itself is dropped instead, so a dead hook cannot take the budget from another.
TEST_F(Admission, AFullBudgetDropsTheOldestWaitingPostOfTheHeaviestHostButNeverForItself) {
    options.maxBytesInFlight = 5 * cost;
    Make();
    for (const char* label : {"a1", "a2", "a3", "a4"}) {
        Post("a", label);  // a1 on a new connection, the others wait for its answer
    }
    Post("b", "b1");
    EXPECT_EQ(Post("b", "b2"), HookAdmission::Taken::Wake);  // a2 makes room for it
    Post("a", "a5");  // a is the heaviest host: a5 itself is dropped
    EXPECT_EQ(admission->Stats().dropped, 2u);
    EXPECT_EQ(admission->Stats().bytesInFlight, 5 * cost);
    Answer("a1");
    Answer("b1");
    EXPECT_THAT(starter.log, ElementsAre("a1", "b1", "a3", "a4", "b2"));
}

// Posts waiting behind an earlier post of their order key give up the budget like a host's
// waiting posts, oldest first.
TEST_F(Admission, PostsWaitingBehindTheirKeyGiveUpTheBudget) {
    options.maxBytesInFlight = 4 * cost;
    Make();
    for (const char* label : {"k1", "k2", "k3"}) {
        Post("c", label, 5);
    }
    Post("a", "a1");
    EXPECT_EQ(admission->Stats().waitingInOrder, 2u);
    Post("b", "b1");
    EXPECT_EQ(admission->Stats().dropped, 1u);
    Answer("k1");
    EXPECT_THAT(starter.log, ElementsAre("k1", "a1", "b1", "k3"));
    EXPECT_EQ(admission->Stats().waitingInOrder, 0u);
}

TEST_F(Admission, APostBeyondItsHostsWaitingBoundIsDropped) {
    options.maxWaitingBytesPerHost = 2 * cost;
    Make();
    for (const char* label : {"a1", "a2", "a3", "a4"}) {
        Post("a", label);
    }
    const auto stats = admission->Stats();
    EXPECT_EQ(stats.waiting, 2u);
    EXPECT_EQ(stats.dropped, 1u);
    Post("b", "b1");  // another host's bound is its own
    EXPECT_THAT(starter.log, ElementsAre("a1", "b1"));
}

// New connections open only within the allowance, which grows with each one that proves itself
// and halves after a failure; the connection bound caps what is on the wire; waiting posts
// start in arrival order.
TEST_F(Admission, PostsStartWithinTheAttemptAllowanceAndTheConnectionBoundInArrivalOrder) {
    Make();
    for (const char* label : {"1", "2", "3", "4", "5"}) {
        Post("a", label);
    }
    EXPECT_THAT(starter.log, ElementsAre("1"));
    Answer("1");  // allowance 2
    EXPECT_THAT(starter.log, ElementsAre("1", "2", "3"));
    Answer("2", false);  // allowance 1, with 3 still an attempt: nothing opens
    EXPECT_THAT(starter.log, ElementsAre("1", "2", "3"));
    Answer("3");  // allowance 2, both connections free
    EXPECT_THAT(starter.log, ElementsAre("1", "2", "3", "4", "5"));
}

TEST(AttemptAllowance, GrowsByOneToItsBoundAndHalvesAfterAFailure) {
    struct Case {
        std::string_view name;
        std::vector<bool> outcomes;
        std::size_t allowance;
    };
    const Case cases[] = {
        {"starts at one", {}, 1},
        {"grows by one per success up to the bound", {true, true, true, true, true}, 4},
        {"halves after a failure", {true, true, true, false}, 2},
        {"never below one", {false, false}, 1},
        {"from the bound down twice", {true, true, true, true, false, false}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookHost host;
        host.attempts = c.outcomes.size();
        for (const bool succeeded : c.outcomes) {
            HookAdmission::AttemptEnded(host, succeeded);
        }
        EXPECT_EQ(host.attempts, 0u);
        EXPECT_EQ(host.attemptAllowance, c.allowance);
    }
}

TEST_F(Admission, PostsOfOneKeyGoOneAtATimeAndOtherKeysBesideThem) {
    Make();
    Post("a", "k1", 7);
    Post("a", "k2", 7);
    Post("b", "other", 8);
    EXPECT_EQ(admission->Stats().waitingInOrder, 1u);
    Answer("k1");
    EXPECT_THAT(starter.log, ElementsAre("k1", "other", "k2"));
}

TEST_F(Admission, WaitingPostsWhoseTimeRunsOutAreDroppedAsWaited) {
    Make();
    Post("a", "a1");
    Post("a", "a2");     // waits for a connection
    Post("c", "k1", 5);  // another host, so that k1 is on the wire
    Post("c", "k2", 5);  // waits behind k1
    EXPECT_EQ(admission->NextDeadline(), now + options.totalTimeout);
    admission->Expire(now + options.totalTimeout - 1ms);
    EXPECT_EQ(admission->Stats().dropped, 0u);
    admission->Expire(now + options.totalTimeout);
    const auto stats = admission->Stats();
    EXPECT_EQ(stats.dropped, 2u);
    EXPECT_EQ(stats.droppedWaited, 2u);
    EXPECT_EQ(stats.waiting + stats.waitingInOrder, 0u);
    EXPECT_EQ(admission->NextDeadline(), std::nullopt);
    EXPECT_THAT(starter.log, ElementsAre("a1", "k1"));
}

}  // namespace
