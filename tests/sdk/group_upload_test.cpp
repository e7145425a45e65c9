// The table of uploaded group files and the background retry, over a
// transport that stands in for the file endpoint: it stores what it is
// given, fails while told to, and can hold an upload until released.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivu_group_store.h"
#include "norva_test/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stand-in file endpoint.
struct Endpoint {
  // Guards every field below; fake_upload and the tests both take it, and the same condition
  // variable both signals that an upload is parked and wakes it when released.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> stored;  // store id -> bytes
  // Counts successful stores only; reset leaves it alone, so ids keep growing across tests and a
  // store id from an earlier test never names a later test's bytes.
  int next_id = 0;
  // While true, fake_upload still records the attempt, and runs any hold, before returning -1.
  bool failing = false;
  bool hold_next = false;  // the next upload waits until released
  // True only while one upload is parked inside fake_upload; released is the flag that lets it
  // continue.
  bool holding = false;
  bool released = false;
  // One time point per call, failed or not, so the gaps between entries are the retry pauses.
  std::vector<Clock::time_point> attempts;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    stored.clear();
    failing = hold_next = holding = released = false;
    attempts.clear();
  }
  std::string content(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = stored.find(id);
    return it == stored.end() ? std::string("<none>") : it->second;
  }
  size_t attempt_count() {
    std::lock_guard<std::mutex> lock(mu);
    return attempts.size();
  }
  void set_failing(bool f) {
    std::lock_guard<std::mutex> lock(mu);
    failing = f;
  }
};
// Global because the uploader hook is a plain function pointer with no context argument.
Endpoint g_ep;

// Reads the file before taking the lock, so a held upload keeps the bytes it read first even if
// the file is rewritten while it waits; cv.wait releases mu, so other uploads and the tests'
// queries run meanwhile.
int fake_upload(const char* path, std::string* store_id) {
  std::string bytes = norva_test::read_file(path);
  std::unique_lock<std::mutex> lock(g_ep.mu);
  // Recorded before the hold and the failing check, so held and failed calls are counted too.
  g_ep.attempts.push_back(Clock::now());
  if (g_ep.hold_next) {
    // Cleared at once so only a single upload is parked per request.
    g_ep.hold_next = false;
    g_ep.holding = true;
    g_ep.cv.notify_all();
    g_ep.cv.wait(lock, [] { return g_ep.released; });
    g_ep.holding = false;
  }
  if (g_ep.failing) return -1;
  *store_id = "sid" + std::to_string(++g_ep.next_id);
  g_ep.stored[*store_id] = bytes;
  return 0;
}

class GroupUpload : public ::testing::Test {
 protected:
  // Backoff of 20 ms doubling to 160 ms keeps the retry tests within seconds.
  void SetUp() override {
    g_ep.reset();
    group_table_clear();
    group_upload_set_uploader(fake_upload);
    group_upload_set_backoff(milliseconds(20), milliseconds(160));
  }
  // The release comes before group_upload_stop so a retry parked in fake_upload is not left
  // waiting; the uploader and the 1000 ms to 300000 ms backoff are then put back for other suites.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(g_ep.mu);
      g_ep.released = true;
      g_ep.cv.notify_all();
    }
    group_upload_stop();
    group_upload_set_uploader(nullptr);
    group_upload_set_backoff(milliseconds(1000), milliseconds(300000));
    group_table_clear();
  }
  // Group files are named with an "s_" prefix, which is also how entry() finds them in the table
  // snapshot.
  std::string path(const std::string& group) const { return dir_.file("s_" + group); }
  void write(const std::string& group, const std::string& bytes) {
    ASSERT_TRUE(norva_test::write_file(path(group), bytes));
  }
  kivu_group_entry_t entry(const std::string& group) {
    for (const auto& e : group_table_snapshot()) {
      if (e.name == "s_" + group) return e;
    }
    // A group not in the table gives a default-constructed entry rather than failing.
    return kivu_group_entry_t();
  }

  norva_test::TempDir dir_;
};

// Even groups get a second version uploaded at run time; odd ones must keep the exact id from the
// start-up scan, e.g. g0 answers with v2's id while g1 still answers with its first id.
TEST_F(GroupUpload, EveryOneOf4096GroupsIsUploadedAndKeepsItsStoreId) {
  const int kGroups = 4096;
  for (int i = 0; i < kGroups; ++i) write("g" + std::to_string(i), "v1 of g" + std::to_string(i));
  ASSERT_EQ(0, init_diff_file(dir_.path().c_str()));
  ASSERT_EQ(static_cast<size_t>(kGroups), group_table_snapshot().size());
  std::vector<std::string> first(kGroups);
  for (int i = 0; i < kGroups; ++i) {
    const std::string g = "g" + std::to_string(i);
    first[i] = group_table_store_id(g.c_str());
    ASSERT_EQ("v1 of " + g, g_ep.content(first[i])) << g;
  }
  // New versions at run time: each group's id moves to its new file, no
  // other group loses its own.
  for (int i = 0; i < kGroups; i += 2) {
    const std::string g = "g" + std::to_string(i);
    write(g, "v2 of " + g);
    ASSERT_EQ(0, upload_local_file_by_http2(g.c_str(), path(g).c_str()));
  }
  for (int i = 0; i < kGroups; ++i) {
    const std::string g = "g" + std::to_string(i);
    const std::string id = group_table_store_id(g.c_str());
    EXPECT_EQ((i % 2 ? "v1 of " : "v2 of ") + g, g_ep.content(id)) << g;
    if (i % 2) {
      EXPECT_EQ(first[i], id) << g;
    }
  }
}

TEST_F(GroupUpload, FailedUploadIsNotCurrentUntilARetryPutsTheNewFileUp) {
  write("g1", "v1");
  ASSERT_EQ(0, upload_local_file_by_http2("g1", path("g1").c_str()));
  const std::string old_id = group_table_store_id("g1");
  g_ep.set_failing(true);
  write("g1", "v2");
  EXPECT_EQ(-1, upload_local_file_by_http2("g1", path("g1").c_str()));
  // The old id describes faces the device may no longer hold: not answered,
  // but kept until a newer one replaces it.
  EXPECT_EQ("", group_table_store_id("g1"));
  EXPECT_TRUE(entry("g1").pending);
  EXPECT_EQ(old_id, entry("g1").store_id);

  group_upload_start();
  // Three failed retries show the background loop keeps trying without ever answering the old id.
  ASSERT_TRUE(norva_test::wait_until([&] { return entry("g1").failures >= 3; }));
  EXPECT_EQ("", group_table_store_id("g1"));
  g_ep.set_failing(false);
  ASSERT_TRUE(norva_test::wait_until([] { return !group_table_store_id("g1").empty(); }));
  EXPECT_EQ("v2", g_ep.content(group_table_store_id("g1")));
  // A successful retry clears both the pending mark and the failure count.
  EXPECT_FALSE(entry("g1").pending);
  EXPECT_EQ(0, entry("g1").failures);
}

// The direct call is attempt one, so seven attempts give six pauses: 20, 40, 80, then capped at
// 160 three times; the minus one allows for the millisecond truncation of duration_cast.
TEST_F(GroupUpload, RetryPausesDoubleUpToTheirBound) {
  write("g1", "v1");
  g_ep.set_failing(true);
  EXPECT_EQ(-1, upload_local_file_by_http2("g1", path("g1").c_str()));
  group_upload_start();
  ASSERT_TRUE(norva_test::wait_until([] { return g_ep.attempt_count() >= 7; }, std::chrono::seconds(20)));
  group_upload_stop();
  std::lock_guard<std::mutex> lock(g_ep.mu);
  // A loaded machine only makes pauses longer, never shorter.
  const long expected[] = {20, 40, 80, 160, 160, 160};
  for (size_t i = 0; i < 6; ++i) {
    auto gap = std::chrono::duration_cast<milliseconds>(g_ep.attempts[i + 1] - g_ep.attempts[i]).count();
    EXPECT_GE(gap, expected[i] - 1) << "pause " << i;
  }
}

// The cap of 60000 ms lets g1's pause grow long; the g2 success must then send g1 up within 2000
// ms rather than after g1's own pause.
TEST_F(GroupUpload, OneSuccessSendsUpWhatWaitsWithoutWaitingForItsPause) {
  group_upload_set_backoff(milliseconds(20), milliseconds(60000));
  write("g1", "v1");
  write("g2", "v1");
  g_ep.set_failing(true);
  EXPECT_EQ(-1, upload_local_file_by_http2("g1", path("g1").c_str()));
  group_upload_start();
  // After a few failures the next pause is many seconds away.
  ASSERT_TRUE(norva_test::wait_until([&] { return entry("g1").failures >= 4; }));
  g_ep.set_failing(false);
  ASSERT_EQ(0, upload_local_file_by_http2("g2", path("g2").c_str()));
  EXPECT_TRUE(norva_test::wait_until([] { return !group_table_store_id("g1").empty(); }, milliseconds(2000)));
}

TEST_F(GroupUpload, AnOlderRetryFinishingLastDoesNotReplaceTheNewerFile) {
  write("g1", "v1");
  g_ep.set_failing(true);
  EXPECT_EQ(-1, upload_local_file_by_http2("g1", path("g1").c_str()));
  {
    std::lock_guard<std::mutex> lock(g_ep.mu);
    // Set directly under the lock so the first retry reads v1, succeeds, and parks before storing.
    g_ep.failing = false;
    g_ep.hold_next = true;
  }
  group_upload_start();
  {
    std::unique_lock<std::mutex> lock(g_ep.mu);
    ASSERT_TRUE(g_ep.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_ep.holding; }));
  }
  // The table answers while the retry waits on the network.
  auto query = std::async(std::launch::async, [] { return group_table_store_id("g1"); });
  ASSERT_EQ(std::future_status::ready, query.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("", query.get());
  // The sync writes and uploads a newer version meanwhile...
  write("g1", "v2");
  // Goes through while the retry is parked because cv.wait released the endpoint's lock.
  ASSERT_EQ(0, upload_local_file_by_http2("g1", path("g1").c_str()));
  const std::string newer = group_table_store_id("g1");
  // ... and then the retry, which read v1, comes back.
  {
    std::lock_guard<std::mutex> lock(g_ep.mu);
    g_ep.released = true;
    g_ep.cv.notify_all();
  }
  // Waits until the parked retry has left fake_upload, so its late v1 result has been handed back
  // before the table is checked.
  ASSERT_TRUE(norva_test::wait_until([] {
    std::lock_guard<std::mutex> lock(g_ep.mu);
    return !g_ep.holding && g_ep.next_id >= 2;
  }));
  group_upload_stop();
  EXPECT_EQ(newer, group_table_store_id("g1"));
  EXPECT_EQ("v2", g_ep.content(group_table_store_id("g1")));
}

// Unlinking the file while the group is pending makes the retry drop the entry from the table
// altogether.
TEST_F(GroupUpload, AGroupWhoseFileIsGoneStopsBeingRetried) {
  write("g1", "v1");
  g_ep.set_failing(true);
  EXPECT_EQ(-1, upload_local_file_by_http2("g1", path("g1").c_str()));
  ASSERT_EQ(0, ::unlink(path("g1").c_str()));
  group_upload_start();
  ASSERT_TRUE(norva_test::wait_until([] { return group_table_snapshot().empty(); }));
  EXPECT_EQ("", group_table_store_id("g1"));
}

// With the endpoint failing, the start-up scan tries one upload, then marks all 50 groups pending
// without trying the others.
TEST_F(GroupUpload, StartUpWithTheEndpointDownTriesOnceAndQueuesTheRest) {
  for (int i = 0; i < 50; ++i) write("g" + std::to_string(i), "v1");
  g_ep.set_failing(true);
  ASSERT_EQ(0, init_diff_file(dir_.path().c_str()));
  EXPECT_EQ(1u, g_ep.attempt_count());
  auto table = group_table_snapshot();
  ASSERT_EQ(50u, table.size());
  for (const auto& e : table) EXPECT_TRUE(e.pending) << e.name;
  g_ep.set_failing(false);
  group_upload_start();
  ASSERT_TRUE(norva_test::wait_until([] {
    for (const auto& e : group_table_snapshot()) {
      if (e.pending) return false;
    }
    return true;
  }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ("v1", g_ep.content(group_table_store_id(("g" + std::to_string(i)).c_str())));
  }
}

}  // namespace
