// Sync jobs that fetch pictures ahead: the same result as one picture at a
// time, kept-alive connections, progress that follows the faces applied, and
// a picture server that stalls or resets costing only its own face.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivu_sdk_util.h"
#include "norva_test/fault_proxy.h"
#include "sdk_local_cloud.h"

namespace {

using sdk_test::call_service;
using sdk_test::LocalCloud;
using sdk_test::Recorder;

// A picture whose bytes tell it apart, of a size that varies with n.
std::string picture(int n) {
  std::string p(1000 + (n * 7919) % 90000, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 31 + n);
  return p;
}

std::string add(const std::string& id, const std::string& md5, const std::string& url) {
  return "{\"faceId\":\"" + id + "\",\"faceMd5\":\"" + md5 + "\",\"userInfo\":\"user " + id +
         "\",\"faceUrl\":\"" + url + "\"}";
}

std::string description(const std::vector<std::string>& adds, const std::vector<std::string>& dels = {}) {
  std::string a, d;
  for (const auto& s : adds) a += (a.empty() ? "" : ",") + s;
  for (const auto& s : dels) d += (d.empty() ? "" : ",") + s;
  return "{\"groupId\":\"g1\",\"addFaceInfos\":[" + a + "],\"deleteFaceInfos\":[" + d + "]}";
}

// Everything a callback was handed, as one text.
std::string seen(const Recorder::Added& a) {
  std::string s = a.face_id + "|" + a.user_info + "|" + std::to_string(a.valid) + "|";
  s += a.has_picture ? std::to_string(a.picture.size()) + ":" + a.picture + (a.zero_after_picture ? "+0" : "")
                     : "no picture";
  s += a.features_null ? "|no features" : "|features";
  for (const auto& f : a.features) s += "|" + f;
  return s;
}

// What one sync left behind.
struct Outcome {
  std::vector<std::string> added, deleted;
  std::string file, uploaded, rate;
  bool operator==(const Outcome& o) const {
    return added == o.added && deleted == o.deleted && file == o.file && uploaded == o.uploaded && rate == o.rate;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "\nfile: " << o.file << "\nrate: " << o.rate << "\ndeleted:";
  for (const auto& d : o.deleted) os << " " << d;
  os << "\nadded:";
  for (const auto& a : o.added) os << "\n  " << a.substr(0, 80);
  return os;
}

class SyncPrefetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new LocalCloud();
    ASSERT_TRUE(cloud_->start());
    for (int i = 0; i < 40; ++i) cloud_->put("p" + std::to_string(i) + ".jpg", picture(i));
    // Answers that are framed differently from the usual one.
    cloud_->put("extra.raw", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more");
    cloud_->put("closing.raw", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nclosed");
    cloud_->put("big.jpg", std::string(3 << 20, 'b'));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    norva_test::remove_tree(cloud_->data_path());
    ::mkdir(cloud_->data_path().c_str(), 0755);
    rec_.install();
    cfg_ = cloud_->config();
    cfg_.cfg_log.lvl = 2;
    cfg_.mqtt_handle = &cfg_;
    cfg_.dm_handle = &cfg_;
    ASSERT_EQ(1, kivu_mv_init(&cfg_));
  }
  void TearDown() override { kivu_mv_deinit(); }

  std::string url(const std::string& name) const { return cloud_->url(name); }
  std::string group_file() const { return norva_test::read_file(cloud_->data_path() + "/s_g1"); }
  // Runs one sync of the description and collects what it left.
  Outcome sync(const std::string& desc) {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.added.clear();
      rec_.deleted.clear();
    }
    std::string name = "desc" + std::to_string(++descs_) + ".json";
    cloud_->put(name, desc);
    EXPECT_TRUE(sdk_test::run_sync(url(name)));
    Outcome o;
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      for (const auto& a : rec_.added) o.added.push_back(seen(a));
      o.deleted = rec_.deleted;
    }
    o.file = group_file();
    o.uploaded = cloud_->stored(sdk_test::query_store_id("g1"));
    o.rate = call_service("QuerySyncPicSchedule", "{}").text;
    return o;
  }

  static LocalCloud* cloud_;
  Recorder rec_;
  kivu_mv_config_t cfg_;
  int descs_ = 0;
};
LocalCloud* SyncPrefetch::cloud_ = nullptr;

TEST_F(SyncPrefetch, OneAtATimeAndEightAtOnceGiveTheSameCallbacksGroupFilesAndUploads) {
  // Part of the pictures come through a proxy: another host and port, so the
  // workers change connections as they go.
  norva_test::FaultProxy proxy;
  ASSERT_TRUE(proxy.start(cloud_->content_port()));
  const std::string other = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/";
  const std::string closed = "https://127.0.0.1:" + std::to_string(norva_test::free_tcp_port()) + "/p1.jpg";
  auto P = [&](int i) { return url("p" + std::to_string(i) + ".jpg"); };

  // 1: a first fill with failures of every kind and duplicates.
  std::vector<std::string> first;
  for (int i = 0; i < 24; ++i) first.push_back(add("f" + std::to_string(i), "m" + std::to_string(i), P(i)));
  first[3] = add("f3", "m3", url("missing.jpg"));        // 404
  first[5] = add("f5", "m5", P(5) + "?cut=100");          // shorter than announced
  first[7] = add("f7", "m7", url("extra.raw?raw=1"));     // longer than announced
  first[8] = add("f8", "m8", url("closing.raw?raw=1"));   // Connection: close
  first[9] = add("f9", "m9", P(9) + "?chunk=777");        // chunked
  first[10] = add("f10", "m10", P(10) + "?nolength=1");   // unframed
  first[11] = add("f11", "m11", closed);                  // nobody listens
  first[12] = add("rej", "m12", P(12));                   // the callback refuses it
  first[13] = add("neg", "m13", P(13));                   // the callback answers -1
  first[14] = "{\"faceId\":\"f14\",\"faceMd5\":\"m14\",\"features\":[\"v\"],\"faceUrl\":\"" + P(14) + "\"}";
  first[15] = "{\"faceId\":\"f15\",\"faceMd5\":\"m15\"}";  // neither picture nor features
  first[16] = add("f2", "m2", P(16));                     // a duplicate of f2 with another picture
  first[17] = add("f2", "m2x", P(17));                    // same face, another digest
  for (int i = 18; i < 24; ++i) first[i] = add("f" + std::to_string(i), "m" + std::to_string(i), other + "p" + std::to_string(i) + ".jpg");
  first.push_back(add("f3", "m3", url("missing.jpg")));   // fails twice

  // 2: with update_mode 0 known faces are passed, also the second copy of a
  // face new in this sync; deletes, one refused; earlier failures retried.
  std::vector<std::string> second = {
      add("f0", "m0", P(30)),  add("new", "n1", P(31)), add("f1", "m1", P(32)), add("new", "n1", P(33)),
      add("f3", "m3", P(34)),  add("f5", "m5", P(35)),  add("rej", "m12", P(36)), add("f4", "m4", P(37)),
      add("late", "l", P(38)), add("new", "n1", P(39))};
  std::vector<std::string> dels = {"{\"faceId\":\"f6\",\"faceMd5\":\"m6\"}", "{\"faceId\":\"f19\",\"faceMd5\":\"m19\"}",
                                   "{\"faceId\":\"f20\"}", "{\"faceId\":\"gone\",\"faceMd5\":\"x\"}"};

  std::map<int, std::vector<Outcome>> runs;
  for (int window : {1, 8}) {
    SCOPED_TRACE(window);
    ::unlink((cloud_->data_path() + "/s_g1").c_str());
    cfg_.picture_prefetch = window;
    rec_.add_result = {{"rej", 5}, {"neg", -1}};
    rec_.delete_result = {{"f19", 2}};
    cfg_.update_mode = 1;
    runs[window].push_back(sync(description(first)));
    cfg_.update_mode = 0;
    runs[window].push_back(sync(description(second, dels)));
  }
  ASSERT_EQ(2u, runs[1].size());
  for (size_t i = 0; i < runs[1].size(); ++i) {
    SCOPED_TRACE("sync " + std::to_string(i + 1));
    EXPECT_EQ(runs[1][i], runs[8][i]);
    EXPECT_EQ(runs[8][i].file, runs[8][i].uploaded);
    EXPECT_EQ("{\"Rate\": 100.000000}", runs[8][i].rate);
  }
  // The description exercised what it meant to: failures were listed, the
  // repeated face of the second sync reached the callback once.
  EXPECT_NE(std::string::npos, runs[8][0].file.find("\"f3\""));
  EXPECT_EQ(1, std::count_if(runs[8][1].added.begin(), runs[8][1].added.end(),
                             [](const std::string& a) { return a.compare(0, 4, "new|") == 0; }));
}

TEST_F(SyncPrefetch, PicturesOfASyncShareKeptAliveConnections) {
  std::vector<std::string> adds;
  for (int i = 0; i < 30; ++i) adds.push_back(add("c" + std::to_string(i), "m", url("p" + std::to_string(i) + ".jpg")));
  struct Row {
    int window;
    int least, most;  // connections, the description's one included
  };
  for (Row row : {Row{4, 2, 1 + 4}, Row{1, 1 + 30, 1 + 30}}) {
    SCOPED_TRACE(row.window);
    cfg_.picture_prefetch = row.window;
    int before = cloud_->content_connections();
    Outcome o = sync(description(adds));
    EXPECT_EQ(30u, o.added.size());
    // The count itself is asked over a connection of its own.
    int used = cloud_->content_connections() - before - 1;
    EXPECT_LE(used, row.most);
    EXPECT_GE(used, row.least);
  }
}

TEST_F(SyncPrefetch, RateFollowsTheFacesAppliedNotThePicturesFetched) {
  cfg_.picture_prefetch = 8;
  std::vector<std::string> adds;
  for (int i = 0; i < 4; ++i) adds.push_back(add("r" + std::to_string(i), "m", url("p" + std::to_string(i) + ".jpg")));
  cloud_->put("rate.json", description(adds));
  rec_.allow_adds(0);
  ASSERT_EQ("{\"SyncPicStatus\": 0}", call_service("SyncFacePictures", "{\"FacePicURL\": \"" + url("rate.json") + "\"}").text);
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(rec_.wait_arrived(k));
    char expected[64];
    std::snprintf(expected, sizeof expected, "{\"Rate\": %f}", 25.0 * k);
    EXPECT_EQ(expected, call_service("QuerySyncPicSchedule", "{}").text);
    rec_.allow_adds(k);
  }
  ASSERT_TRUE(norva_test::wait_until([] { return get_deploy_status() == 0; }));
  rec_.allow_adds(-1);
}

// One picture, the fifth, comes through the proxy; the fault hits it while
// the others are fetched beside it.
TEST_F(SyncPrefetch, APictureServerThatStallsOrResetsFailsOnlyItsOwnFace) {
  struct Fault {
    const char* what;
    const char* command;  // once the picture is on its way
  };
  const Fault faults[] = {{"stall", "stall down -1"}, {"reset", "reset"}};
  cfg_.picture_prefetch = 8;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    norva_test::FaultProxy proxy;
    ASSERT_TRUE(proxy.start(cloud_->content_port()));
    std::vector<std::string> adds;
    for (int i = 0; i < 12; ++i) adds.push_back(add("s" + std::to_string(i), "m", url("p" + std::to_string(i) + ".jpg")));
    adds[4] = add("s4", "m", "https://127.0.0.1:" + std::to_string(proxy.port()) + "/big.jpg");
    ::unlink((cloud_->data_path() + "/s_g1").c_str());
    ASSERT_TRUE(proxy.ok("rate down 300000"));
    cloud_->put("fault.json", description(adds));
    ASSERT_EQ("{\"SyncPicStatus\": 0}",
              call_service("SyncFacePictures", "{\"FacePicURL\": \"" + url("fault.json") + "\"}").text);
    // Well into the body (past the handshake), far from its end.
    ASSERT_TRUE(norva_test::wait_until(
        [&] {
          std::string s = proxy.command("stats");
          size_t p = s.find("\"down\": ");
          return p != std::string::npos && std::atol(s.c_str() + p + 8) > 200000;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(proxy.ok(f.command));
    ASSERT_TRUE(norva_test::wait_until([] { return get_deploy_status() == 0; }, std::chrono::seconds(60)));
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      for (const auto& a : rec_.added) {
        ids.push_back(a.face_id);
        if (a.face_id != "s4") {
          EXPECT_EQ(picture(std::atoi(a.face_id.c_str() + 1)), a.picture) << a.face_id;
        }
      }
      rec_.added.clear();
    }
    EXPECT_EQ((std::vector<std::string>{"s0", "s1", "s2", "s3", "s5", "s6", "s7", "s8", "s9", "s10", "s11"}), ids);
    kivu::JsonPtr tree(cJSON_Parse(group_file().c_str()));
    const cJSON* failed = cJSON_GetObjectItem(tree.get(), "failedFaceInfos");
    ASSERT_EQ(1, cJSON_GetArraySize(failed));
    EXPECT_STREQ("s4", kivu::member_text(cJSON_GetArrayItem(failed, 0), "faceId"));
    EXPECT_EQ(11, cJSON_GetArraySize(cJSON_GetObjectItem(tree.get(), "currentFaceInfos")));
    EXPECT_EQ("{\"Rate\": 100.000000}", call_service("QuerySyncPicSchedule", "{}").text);
  }
}

}  // namespace
