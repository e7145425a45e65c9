// Pictures fetched ahead of the item being applied: with a stand-in for the
// download, what is asked when, on which thread, and what is handed over.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivu_picture_prefetch.h"
#include "kivu_sdk_util.h"

namespace {

// What the stand-in download saw. A URL listed in `held` waits until the
// test lets it go; one beginning with "fail" fails.
struct Fake {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;
  std::vector<std::string> started, finished;
  std::vector<std::thread::id> threads;
  int running = 0, most_running = 0;
  int fresh_records = 0, kept_records = 0;

  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    held.clear();
    started.clear();
    finished.clear();
    threads.clear();
    running = most_running = fresh_records = kept_records = 0;
  }
  void let_go(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu);
    held.erase(url);
    cv.notify_all();
  }
  bool wait(const std::function<bool()>& cond) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), cond);
  }
};
Fake g_fake;

int fake_fetch(http_conn_t* conn, const char* url, download_chunk_t* chunk) {
  std::unique_lock<std::mutex> lock(g_fake.mu);
  g_fake.started.push_back(url);
  g_fake.threads.push_back(std::this_thread::get_id());
  // A record handed over again by the same worker still carries the mark.
  (conn->url.host[0] ? g_fake.kept_records : g_fake.fresh_records)++;
  std::strcpy(conn->url.host, "used");
  g_fake.most_running = std::max(g_fake.most_running, ++g_fake.running);
  g_fake.cv.notify_all();
  g_fake.cv.wait(lock, [&] { return g_fake.held.count(url) == 0; });
  --g_fake.running;
  g_fake.finished.push_back(url);
  g_fake.cv.notify_all();
  if (std::strncmp(url, "fail", 4) == 0) return -1;
  std::string body = std::string("picture of ") + url;
  chunk->memory = static_cast<char*>(std::malloc(body.size() + 1));
  std::memcpy(chunk->memory, body.c_str(), body.size() + 1);
  chunk->size = static_cast<int>(body.size());
  return 0;
}

// A list of add items, each {"u": url} (no member for an empty url).
kivu::JsonPtr items(const std::vector<std::string>& urls) {
  kivu::JsonPtr list(cJSON_CreateArray());
  for (const auto& u : urls) {
    cJSON* item = cJSON_CreateObject();
    if (!u.empty()) cJSON_AddStringToObject(item, "u", u.c_str());
    cJSON_AddItemToArray(list.get(), item);
  }
  return list;
}

const char* url_of(const cJSON* item) { return kivu::member_text(item, "u"); }

// Enters every item and takes the picture of those with a URL: the bodies,
// "" for a failed download and "-" for an item without a URL.
std::vector<std::string> take_all(kivu::PicturePrefetch& p, const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    p.enter();
    if (u.empty()) {
      out.push_back("-");
      continue;
    }
    download_chunk_t c{nullptr, 0};
    int r = p.get(u.c_str(), &c);
    out.push_back(r == 0 ? std::string(c.memory, c.size) : "");
    std::free(c.memory);
  }
  return out;
}

class PicturePrefetchTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fake.reset(); }
};

TEST_F(PicturePrefetchTest, PicturesComeInListOrderWhicheverDownloadFinishesFirst) {
  const std::vector<std::string> urls = {"a", "b", "", "c", "fail-d", "e", "f", "g", "h", "i"};
  auto list = items(urls);
  g_fake.held = {"a", "b", "c", "fail-d"};
  std::vector<std::string> got;
  std::thread::id sync_thread;
  std::thread sync([&] {
    sync_thread = std::this_thread::get_id();
    kivu::PicturePrefetch p(list.get(), 4, url_of, fake_fetch);
    got = take_all(p, urls);
  });
  // Four downloads run at once; the held ones end last to first. (No ASSERT
  // before the join: every gate must open for the thread to end.)
  EXPECT_TRUE(g_fake.wait([] { return g_fake.running == 4; }));
  auto finished = [](const std::string& u) {
    return std::find(g_fake.finished.begin(), g_fake.finished.end(), u) != g_fake.finished.end();
  };
  for (const char* u : {"fail-d", "c", "b", "a"}) {
    g_fake.let_go(u);
    EXPECT_TRUE(g_fake.wait([&] { return finished(u); }));
    // While the head waits, the free worker goes on with e to h.
    if (std::string(u) == "fail-d") {
      EXPECT_TRUE(g_fake.wait([&] { return finished("h"); }));
    }
  }
  sync.join();
  EXPECT_EQ((std::vector<std::string>{"picture of a", "picture of b", "-", "picture of c", "", "picture of e",
                                      "picture of f", "picture of g", "picture of h", "picture of i"}),
            got);
  EXPECT_EQ(4, g_fake.most_running);
  for (const auto& t : g_fake.threads) EXPECT_NE(sync_thread, t);
  // Each worker keeps its connection record from one download to the next.
  EXPECT_EQ(4, g_fake.fresh_records);
  EXPECT_EQ(5, g_fake.kept_records);
}

TEST_F(PicturePrefetchTest, NoMoreThanTwiceTheParallelPicturesAreAskedAhead) {
  const std::vector<std::string> urls = {"p0", "p1", "", "p2", "p3", "", "", "p4", "p5", "p6", "p7", "p8"};
  auto list = items(urls);
  kivu::PicturePrefetch p(list.get(), 2, url_of, fake_fetch);
  size_t taken = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    p.enter();
    // The picture of this item (if it has one) and the next ones: four in
    // all, counting pictures, not items.
    EXPECT_EQ(std::min<size_t>(taken + 4, 9), p.asked()) << "item " << i;
    if (urls[i].empty()) continue;
    download_chunk_t c{nullptr, 0};
    ASSERT_EQ(0, p.get(urls[i].c_str(), &c));
    EXPECT_EQ("picture of " + urls[i], std::string(c.memory, c.size));
    std::free(c.memory);
    ++taken;
  }
  EXPECT_LE(g_fake.most_running, 2);
}

TEST_F(PicturePrefetchTest, OneAtATimeDownloadsEachPictureWhenReachedOnTheCallingThreadOverANewRecord) {
  const std::vector<std::string> urls = {"a", "", "b", "c"};
  auto list = items(urls);
  kivu::PicturePrefetch p(list.get(), 1, url_of, fake_fetch);
  for (size_t i = 0; i < urls.size(); ++i) {
    p.enter();
    EXPECT_EQ(0u, p.asked());
    EXPECT_EQ(std::count_if(urls.begin(), urls.begin() + static_cast<long>(i), [](const std::string& u) {
                return !u.empty();
              }),
              static_cast<long>(g_fake.started.size()));
    if (urls[i].empty()) continue;
    download_chunk_t c{nullptr, 0};
    ASSERT_EQ(0, p.get(urls[i].c_str(), &c));
    std::free(c.memory);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), g_fake.started);
  for (const auto& t : g_fake.threads) EXPECT_EQ(std::this_thread::get_id(), t);
  EXPECT_EQ(3, g_fake.fresh_records);
}

TEST_F(PicturePrefetchTest, PicturesNotTakenAreDroppedAndAnUnexpectedUrlIsDownloadedAnew) {
  // Items 0 and 2 are passed by the caller; item 3 asks for another URL than
  // was named. Whatever stays unused is freed (the sanitizer build checks).
  const std::vector<std::string> named = {"a", "b", "c", "d", "e"};
  auto list = items(named);
  kivu::PicturePrefetch p(list.get(), 2, url_of, fake_fetch);
  std::vector<std::string> got;
  for (size_t i = 0; i < named.size(); ++i) {
    p.enter();
    if (i == 0 || i == 2) continue;
    std::string url = i == 3 ? "other" : named[i];
    download_chunk_t c{nullptr, 0};
    ASSERT_EQ(0, p.get(url.c_str(), &c));
    got.emplace_back(c.memory, c.size);
    std::free(c.memory);
  }
  EXPECT_EQ((std::vector<std::string>{"picture of b", "picture of other", "picture of e"}), got);
}

TEST_F(PicturePrefetchTest, EndingWithDownloadsInProgressWaitsForThemAndFreesTheirPictures) {
  const std::vector<std::string> urls = {"a", "b", "c"};
  auto list = items(urls);
  g_fake.held = {"b", "c"};
  auto p = std::make_unique<kivu::PicturePrefetch>(list.get(), 3, url_of, fake_fetch);
  p->enter();
  EXPECT_TRUE(g_fake.wait([] { return g_fake.started.size() == 3; }));
  std::thread ender([&] { p.reset(); });
  g_fake.let_go("b");
  g_fake.let_go("c");
  ender.join();
  EXPECT_EQ(3u, g_fake.finished.size());
}

}  // namespace
