// Work queue with its real worker thread: order, callbacks, full queue,
// eviction, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "norva_test/support.h"
#include "work_queue.h"

namespace {

using namespace std::chrono_literals;

// Records what the worker did, in order.
struct Journal {
    // Guards events, which the worker thread writes while the test reads them.
    std::mutex mu;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    }
    // Returns a copy taken under the lock, so callers can compare it without holding the mutex.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    size_t size() { return snapshot().size(); }
};

// Holds the worker inside a handler until opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    // Records entry and wakes wait_entered, then blocks until release. The predicate copes with
    // spurious wake-ups and with a release that happened first.
    void wait() {
        std::unique_lock<std::mutex> lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> lk(mu);
        // True once a handler has reached wait; false if that does not happen within 10 s.
        return cv.wait_for(lk, 10s, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        open = true;
        cv.notify_all();
    }
};

// One unit of work. name labels its journal lines, and result is what run_task returns to the
// queue.
struct Task {
    Journal* journal;
    std::string name;
    int result = 0;
    Gate* gate = nullptr;
};

// With a gate, the handler blocks first, so "run" is written only after release.
int run_task(void* arg) {
    Task* t = static_cast<Task*>(arg);
    if (t->gate) t->gate->wait();
    t->journal->add("run " + t->name);
    return t->result;
}
void succeeded(void* arg) {
    Task* t = static_cast<Task*>(arg);
    t->journal->add("ok " + t->name);
}
void failed(void* arg) {
    Task* t = static_cast<Task*>(arg);
    t->journal->add("fail " + t->name);
}

// The same Task is the argument to the handler and to both callbacks, in the order handler,
// success callback, failure callback.
work_item_t item_for(Task* t) { return work_item_t{run_task, t, succeeded, t, failed, t}; }

struct QueueHolder {
    work_queue_t* q;
    // deinit_work_queue accepts null, so a holder for a failed init does no harm.
    ~QueueHolder() { deinit_work_queue(q); }
};

TEST(WorkQueue, InitNeedsANameAndRoomForTwo) {
    // Capacities below 2 are refused, and so are null or empty names.
    EXPECT_EQ(init_work_queue("q", 1), nullptr);
    EXPECT_EQ(init_work_queue("q", 0), nullptr);
    EXPECT_EQ(init_work_queue(nullptr, 8), nullptr);
    EXPECT_EQ(init_work_queue("", 8), nullptr);
    work_queue_t* q = init_work_queue("q", 2);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(deinit_work_queue(q), 0);
    EXPECT_EQ(deinit_work_queue(nullptr), 0);
}

TEST(WorkQueue, ItemsRunInOrderWithTheCallbackForTheirResult) {
    Journal j;
    std::vector<Task> tasks;
    // Tasks 0, 3, 6 and so on return 5 and must get the failure callback; the rest succeed. 50
    // tasks give 100 journal lines.
    for (int i = 0; i < 50; ++i) tasks.push_back(Task{&j, std::to_string(i), i % 3 == 0 ? 5 : 0});
    // A capacity of 4 is far below 50, so appends block while the worker catches up, and the order
    // must still hold.
    QueueHolder h{init_work_queue("order", 4)};
    ASSERT_NE(h.q, nullptr);
    for (Task& t : tasks) {
        work_item_t item = item_for(&t);
        ASSERT_EQ(append_new_work_item(h.q, &item), 0);
    }
    ASSERT_TRUE(norva_test::wait_until([&] { return j.size() == 100; }));
    std::vector<std::string> want;
    for (Task& t : tasks) {
        want.push_back("run " + t.name);
        want.push_back((t.result == 0 ? "ok " : "fail ") + t.name);
    }
    EXPECT_EQ(j.snapshot(), want);
}

TEST(WorkQueue, MissingCallbacksAreSkipped) {
    Journal j;
    Task ok{&j, "a", 0}, bad{&j, "b", 5};
    QueueHolder h{init_work_queue("bare", 2)};
    work_item_t a{run_task, &ok, nullptr, nullptr, nullptr, nullptr};
    work_item_t b{run_task, &bad, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(append_new_work_item(h.q, &a), 0);
    ASSERT_EQ(append_new_work_item(h.q, &b), 0);
    ASSERT_TRUE(norva_test::wait_until([&] { return j.size() == 2; }));
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"run a", "run b"}));
}

TEST(WorkQueue, BadArgumentsAreRefused) {
    QueueHolder h{init_work_queue("args", 2)};
    Journal j;
    Task t{&j, "x"};
    work_item_t good = item_for(&t);
    work_item_t no_handler = good;
    no_handler.handler = nullptr;
    // Both append functions are checked with the same three bad inputs.
    for (auto append : {append_new_work_item, append_new_work_item_force}) {
        EXPECT_EQ(append(nullptr, &good), -1);
        EXPECT_EQ(append(h.q, nullptr), -1);
        EXPECT_EQ(append(h.q, &no_handler), -1);
    }
}

TEST(WorkQueue, NormalAppendWaitsForAFreeSlot) {
    Journal j;
    Gate gate;
    Task first{&j, "first", 0, &gate}, second{&j, "second"}, third{&j, "third"};
    QueueHolder h{init_work_queue("full", 2)};
    work_item_t a = item_for(&first), b = item_for(&second), c = item_for(&third);
    ASSERT_EQ(append_new_work_item(h.q, &a), 0);
    // Waiting until the handler is entered makes sure the worker has taken the first item before
    // the second is added.
    ASSERT_TRUE(gate.wait_entered());  // "first" is in hand and keeps its slot
    ASSERT_EQ(append_new_work_item(h.q, &b), 0);

    std::atomic<int> rc{1};
    // The append runs in its own thread because it is expected to block; rc stays 1 until the call
    // returns.
    std::thread producer([&] { rc = append_new_work_item(h.q, &c); });
    // Still blocked after a while: the queue is full.
    EXPECT_FALSE(norva_test::wait_until([&] { return rc.load() != 1; }, 200ms));
    gate.release();
    producer.join();
    EXPECT_EQ(rc.load(), 0);
    ASSERT_TRUE(norva_test::wait_until([&] { return j.size() == 6; }));
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"run first", "ok first", "run second",
                                                      "ok second", "run third", "ok third"}));
}

TEST(WorkQueue, ForcedAppendEvictsTheOldestPendingItem) {
    Journal j;
    Gate gate;
    Task busy{&j, "busy", 0, &gate}, old{&j, "old"}, fresh{&j, "fresh"};
    QueueHolder h{init_work_queue("force", 2)};
    work_item_t a = item_for(&busy), b = item_for(&old), c = item_for(&fresh);
    ASSERT_EQ(append_new_work_item(h.q, &a), 0);
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_EQ(append_new_work_item(h.q, &b), 0);

    // Returns at once although the queue is full; "old" is told and dropped.
    ASSERT_EQ(append_new_work_item_force(h.q, &c), 0);
    // The evicted item's failure callback has already run when the forced append returns.
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"fail old"}));
    gate.release();
    ASSERT_TRUE(norva_test::wait_until([&] { return j.size() == 5; }));
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"fail old", "run busy", "ok busy",
                                                      "run fresh", "ok fresh"}));
}

TEST(WorkQueue, ForcedAppendWithRoomEvictsNothing) {
    Journal j;
    Task a{&j, "a"}, b{&j, "b"};
    QueueHolder h{init_work_queue("room", 4)};
    work_item_t ia = item_for(&a), ib = item_for(&b);
    ASSERT_EQ(append_new_work_item_force(h.q, &ia), 0);
    ASSERT_EQ(append_new_work_item_force(h.q, &ib), 0);
    ASSERT_TRUE(norva_test::wait_until([&] { return j.size() == 4; }));
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"run a", "ok a", "run b", "ok b"}));
}

// The eviction callback may append again without deadlocking the queue.
struct Requeue {
    work_queue_t* q;
    Task* retry;
    Journal* journal;
};
// Runs as the evicted item's failure callback and itself appends with force; the journal records
// whether that append succeeded.
void requeue_on_failure(void* arg) {
    Requeue* r = static_cast<Requeue*>(arg);
    r->journal->add("evicted");
    work_item_t again = item_for(r->retry);
    r->journal->add(append_new_work_item_force(r->q, &again) == 0 ? "requeued" : "refused");
}

TEST(WorkQueue, EvictionCallbackMayAppend) {
    Journal j;
    Gate gate;
    Task busy{&j, "busy", 0, &gate}, victim{&j, "victim"}, fresh{&j, "fresh"}, retry{&j, "retry"};
    QueueHolder h{init_work_queue("reenter", 2)};
    Requeue r{h.q, &retry, &j};
    work_item_t a = item_for(&busy), c = item_for(&fresh);
    // victim's failure callback is requeue_on_failure with r, not failed, so its eviction triggers
    // a new append.
    work_item_t b{run_task, &victim, succeeded, &victim, requeue_on_failure, &r};
    ASSERT_EQ(append_new_work_item(h.q, &a), 0);
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_EQ(append_new_work_item(h.q, &b), 0);
    ASSERT_EQ(append_new_work_item_force(h.q, &c), 0);  // evicts victim, which requeues
    gate.release();
    // Trace: busy is in hand and victim is pending. Forcing fresh evicts victim, whose callback
    // forces retry in and so evicts fresh. After release, busy and then retry run, giving 7 lines.
    ASSERT_TRUE(norva_test::wait_until([&] { return j.size() == 7; }));
    // The requeue evicted "fresh" in turn (its failure callback is told).
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"evicted", "fail fresh", "requeued",
                                                      "run busy", "ok busy", "run retry",
                                                      "ok retry"}));
}

TEST(WorkQueue, ShutdownIsPromptAndDropsPendingItemsSilently) {
    // Idle queue: the worker wakes at once.
    work_queue_t* idle = init_work_queue("idle", 8);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(deinit_work_queue(idle), 0);
    // Finishing in under 1 s shows the worker wakes as soon as shutdown starts instead of waiting
    // out a long time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // Busy queue: the item in hand finishes, pending ones get no callback,
    // and a producer waiting for room is released with -2.
    Journal j;
    Gate gate;
    Task busy{&j, "busy", 0, &gate}, pending{&j, "pending"}, waiting{&j, "waiting"};
    work_queue_t* q = init_work_queue("busy", 2);
    work_item_t a = item_for(&busy), b = item_for(&pending), c = item_for(&waiting);
    ASSERT_EQ(append_new_work_item(q, &a), 0);
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_EQ(append_new_work_item(q, &b), 0);
    std::atomic<int> rc{1};
    std::thread producer([&] { rc = append_new_work_item(q, &c); });
    // No return within 100 ms shows the producer is blocked on the full queue.
    EXPECT_FALSE(norva_test::wait_until([&] { return rc.load() != 1; }, 100ms));
    // deinit runs in its own thread because it waits for the gated handler. The blocked producer
    // must be released with -2 before the gate opens.
    std::thread stopper([&] { deinit_work_queue(q); });
    ASSERT_TRUE(norva_test::wait_until([&] { return rc.load() != 1; }));
    EXPECT_EQ(rc.load(), -2);
    gate.release();
    stopper.join();
    producer.join();
    // pending never got a callback, and waiting was never queued.
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"run busy", "ok busy"}));
}

TEST(WorkQueue, ReleaseFromItsOwnHandlerIsRefused) {
    struct Self {
        work_queue_t* q = nullptr;
        std::atomic<int> rc{1};
    } self;
    self.q = init_work_queue("self", 4);
    ASSERT_NE(self.q, nullptr);
    // A lambda without captures converts to the plain function pointer the handler field takes.
    work_item_t item{[](void* arg) {
                         auto* s = static_cast<Self*>(arg);
                         s->rc = deinit_work_queue(s->q);
                         return 0;
                     },
                     &self, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(append_new_work_item(self.q, &item), 0);
    ASSERT_TRUE(norva_test::wait_until([&] { return self.rc.load() != 1; }));
    // deinit called from inside a handler of the same queue returns -1 and leaves the queue
    // running.
    EXPECT_EQ(self.rc.load(), -1);
    // The queue still works and is released from outside.
    Journal j;
    Task after{&j, "after"};
    work_item_t a = item_for(&after);
    ASSERT_EQ(append_new_work_item(self.q, &a), 0);
    // The two lines are "run after" and "ok after".
    ASSERT_TRUE(norva_test::wait_until([&] { return j.snapshot().size() == 2; }));
    EXPECT_EQ(deinit_work_queue(self.q), 0);
}

}  // namespace
