// The sync job against the local content server and file endpoint: what the
// person callbacks receive, the group file it leaves (byte for byte) and the
// copy the file endpoint stores.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivu_sdk_util.h"
#include "kivu_sync_control.h"
#include "sdk_local_cloud.h"

namespace {

using sdk_test::LocalCloud;
using sdk_test::Recorder;
using sdk_test::call_service;
using sdk_test::run_sync;

// Marker for "no group file": file_or_absent returns it for a missing path, and a Case uses it in
// initial and expected, so a deleted file can be told apart from an empty one.
const char kAbsent[] = "<absent>";

// A group file as the job writes it.
std::string group(const std::string& id, const std::string& failed, const std::string& current) {
  // Builds the group file text exactly as the job writes it, because the tests compare byte for
  // byte. Keys come in a fixed order, addFaceInfos stays empty and both clean flags are empty
  // strings. For example, group("g1", "", E("a", "m1")) gives
  // {"failedFaceInfos":[],"addFaceInfos":[],"currentFaceInfos":[{"faceId":"a","faceMd5":"m1"}],"groupId":"g1","isCleanAll":"","isCleanAllGroup":""}.
  return "{\"failedFaceInfos\":[" + failed + "],\"addFaceInfos\":[],\"currentFaceInfos\":[" + current +
         "],\"groupId\":\"" + id + "\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}";
}
// Short list entry holding only id and digest, the form the job keeps for faces described by
// features or a URL. Nothing is escaped, so ids and digests must not contain quotes. Entries that
// carry userInfo or clientTag are written out in full instead.
std::string E(const std::string& id, const std::string& md5) {
  return "{\"faceId\":\"" + id + "\",\"faceMd5\":\"" + md5 + "\"}";
}

// Checks existence with access first, so that a missing file yields kAbsent rather than whatever
// read_file gives for a path it cannot open.
std::string file_or_absent(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? norva_test::read_file(path) : kAbsent;
}

// A single LocalCloud is shared by the whole suite. Each test gets an empty data directory, a
// fresh Recorder and its own copy of the cloud's configuration, and the SDK is stopped after every
// test.
class SyncJob : public ::testing::Test {
 protected:
  // Runs once before all tests. It starts the local server and serves the pictures that several
  // tests name by URL.
  static void SetUpTestSuite() {
    cloud_ = new LocalCloud();
    ASSERT_TRUE(cloud_->start());
    // The length 10 must be passed explicitly because the literal holds zero bytes, and building
    // the string from a bare char pointer would stop at the first one.
    cloud_->put("pic_a.jpg", std::string("\xff\xd8\x00pic-a\x00\x01", 10));
    cloud_->put("pic_b.jpg", "pic-b");
    cloud_->put("page.html", "<html><body>not a picture</body></html>");
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  // Removing and recreating the data directory keeps group files from earlier tests out of this
  // test's start-up scan and its results.
  void SetUp() override {
    ASSERT_NE(nullptr, cloud_);
    norva_test::remove_tree(cloud_->data_path());
    ::mkdir(cloud_->data_path().c_str(), 0755);
    rec_.install();
    cfg_ = cloud_->config();
    // The sync job never touches the connection handles.
    cfg_.mqtt_handle = &cfg_;
    cfg_.dm_handle = &cfg_;
  }
  // Runs even when a test never started the SDK or stopped it itself.
  void TearDown() override { kivu_mv_deinit(); }

  // kivu_mv_init reports success with 1. Fields of cfg_ such as the caps and the log level are set
  // by tests before this call.
  void start_sdk() { ASSERT_EQ(1, kivu_mv_init(&cfg_)); }

  // Serves the description and runs one sync of it.
  void sync(const std::string& description) {
    // The counter gives each description its own name (desc1.json, desc2.json, ...), so a sync
    // never fetches an earlier description under a reused URL.
    std::string name = "desc" + std::to_string(++descs_) + ".json";
    cloud_->put(name, description);
    // run_sync returns true even when the job itself fails (see the unusable-request test). The
    // outcome is judged by the callbacks, the group file and the stored copy.
    ASSERT_TRUE(run_sync(cloud_->url(name)));
  }

  // For example, id "g1" maps to <data>/s_g1 and an empty id would map to <data>/s_, which the
  // table test checks is never created.
  std::string group_path(const std::string& id) const { return cloud_->data_path() + "/s_" + id; }

  // Asks the service for the group's store id, which is the key of the uploaded copy in the local
  // cloud. It yields "" when the answer carries no StoreID, as for a group that was never
  // uploaded.
  std::string store_id(const std::string& id) {
    auto r = call_service("QueryAddedUserInfo", "{\"GroupID\": \"" + id + "\"}");
    kivu::JsonPtr j(cJSON_Parse(r.text.c_str()));
    const char* s = kivu::member_text(j.get(), "StoreID");
    return s ? s : "";
  }

  // Raw answer text, compared as an exact string with six decimals, e.g. {"Rate": 100.000000}.
  std::string rate() { return call_service("QuerySyncPicSchedule", "{}").text; }

  // Face ids in the order the add callback received them.
  std::vector<std::string> added_ids() {
    std::vector<std::string> out;
    for (const auto& a : rec_.added) out.push_back(a.face_id);
    return out;
  }

  static LocalCloud* cloud_;
  Recorder rec_;
  kivu_mv_config_t cfg_;
  int descs_ = 0;
};
LocalCloud* SyncJob::cloud_ = nullptr;

// One face with a picture URL: the callback gets the exact bytes with a zero byte after them and
// no features. The group file and its uploaded copy are identical, and progress ends at 100.
TEST_F(SyncJob, PictureBytesReachTheCallbackExactlyWithAZeroByteAfterThem) {
  start_sdk();
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"a\",\"faceMd5\":\"m1\","
       "\"userInfo\":\"Ann\",\"clientTag\":\"t\",\"index\":3,\"faceUrl\":\"" + cloud_->url("pic_a.jpg") + "\"}]}");
  ASSERT_EQ(1u, rec_.added.size());
  const auto& a = rec_.added[0];
  EXPECT_EQ(std::string("\xff\xd8\x00pic-a\x00\x01", 10), a.picture);
  EXPECT_TRUE(a.zero_after_picture);
  EXPECT_TRUE(a.features_null);
  EXPECT_EQ(1, a.valid);
  EXPECT_EQ("Ann", a.user_info);
  // A face added from a picture keeps userInfo, clientTag and index in its current entry, in this
  // key order.
  const std::string expected =
      group("g1", "", "{\"userInfo\":\"Ann\",\"faceId\":\"a\",\"clientTag\":\"t\",\"index\":3,\"faceMd5\":\"m1\"}");
  EXPECT_EQ(expected, norva_test::read_file(group_path("g1")));
  EXPECT_EQ(expected, cloud_->stored(store_id("g1")));
  EXPECT_EQ("{\"Rate\": 100.000000}", rate());
}

// The expected group file has an empty failed list, which proves that no download of the unserved
// URL was tried.
TEST_F(SyncJob, FeaturesAreHandedOverAndNoPictureIsDownloaded) {
  start_sdk();
  // The picture URL would fail: a download attempt would put the face into
  // the failed list.
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"a\",\"faceMd5\":\"m1\","
       "\"features\":[\"f-one\",7,\"f-two\"],\"faceUrl\":\"" + cloud_->url("missing.jpg") + "\"}]}");
  ASSERT_EQ(1u, rec_.added.size());
  // The number 7 in the features array is not handed over; only the two strings reach the
  // callback.
  EXPECT_EQ((std::vector<std::string>{"f-one", "f-two"}), rec_.added[0].features);
  EXPECT_FALSE(rec_.added[0].has_picture);
  // Features are not stored in the group file; the entry holds only id and digest.
  EXPECT_EQ(group("g1", "", E("a", "m1")), norva_test::read_file(group_path("g1")));
}

// One sync applied to a group file, in a table.
struct Case {
  const char* what;
  // When true the uploaded copy must equal the new file. When false the number of stored copies
  // must not change.
  bool written;         // the job ran to its end: file saved and uploaded
  std::string initial;  // group file before (kAbsent: none)
  std::string description;
  std::vector<std::string> added;
  std::vector<std::string> deleted;
  std::string expected;  // group file after (kAbsent: none)
  // Copied into cfg_.update_mode before the row's sync.
  int update_mode = 1;
  // Return codes the Recorder gives the add callback for these face ids; delete_result does the
  // same for deletes.
  std::map<std::string, int> add_result{};
  std::map<std::string, int> delete_result{};
};

TEST_F(SyncJob, DescriptionsChangeTheGroupFileAsExpected) {
  const std::string pic_a = cloud_->url("pic_a.jpg");
  const std::string missing = cloud_->url("missing.jpg");
  // Starting file with a and b current and nothing failed.
  const std::string two = group("g1", "", E("a", "m1") + "," + E("b", "m2"));
  // Add item with features, so no download is involved.
  auto feat = [](const std::string& id, const std::string& md5) {
    return "{\"faceId\":\"" + id + "\",\"faceMd5\":\"" + md5 + "\",\"features\":[\"x\"]}";
  };
  // A delete item is the same id and digest pair as a list entry.
  auto del = [](const std::string& id, const std::string& md5) { return E(id, md5); };
  auto desc = [](const std::string& add, const std::string& dels) {
    return "{\"groupId\":\"g1\",\"addFaceInfos\":[" + add + "],\"deleteFaceInfos\":[" + dels + "]}";
  };
  // Worked rows: re-adding a with digest m9 removes its m1 entry and appends a(m9) after b. If
  // that add fails (code 5), a(m9) goes to the failed list and a(m1) stays current. A 64-character
  // id is failed without a callback while a 63-character one is added. A delete item without
  // faceMd5 gets no callback yet still drops a from the current list.
  std::vector<Case> cases = {
      {"delete", true, two, desc("", del("a", "m1")), {}, {"a"}, group("g1", "", E("b", "m2"))},
      {"a failing delete keeps the face", true, two, desc("", del("a", "m1")), {}, {"a"}, two, 1, {}, {{"a", 3}}},
      {"a delete item without digest is not called but leaves the current list", true, two,
       desc("", "{\"faceId\":\"a\"}"), {}, {}, group("g1", "", E("b", "m2"))},
      {"update_mode 0 skips known faces", true, two, desc(feat("a", "m1") + "," + feat("c", "m3"), ""), {"c"}, {},
       group("g1", "", E("a", "m1") + "," + E("b", "m2") + "," + E("c", "m3")), 0},
      {"update_mode 1 adds known faces again without a second entry", true, two, desc(feat("a", "m1"), ""), {"a"}, {}, two},
      {"a failed download lands in the failed list", true, kAbsent,
       desc("{\"faceId\":\"a\",\"faceMd5\":\"m1\",\"faceUrl\":\"" + missing + "\"}", ""), {}, {},
       group("g1", E("a", "m1"), "")},
      {"a picture URL that would smuggle a second request is refused and the face failed", true, kAbsent,
       desc("{\"faceId\":\"a\",\"faceMd5\":\"m1\",\"faceUrl\":\"" + pic_a +
                " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /pic_b.jpg\"}",
            ""),
       {}, {}, group("g1", E("a", "m1"), "")},
      {"a face without picture or features is failed", true, kAbsent, desc("{\"faceId\":\"a\",\"faceMd5\":\"m1\"}", ""), {},
       {}, group("g1", E("a", "m1"), "")},
      {"a later success leaves the failed list (every copy)", true, group("g1", E("a", "m1") + "," + E("a", "m1"), ""),
       desc("{\"faceId\":\"a\",\"faceMd5\":\"m1\",\"faceUrl\":\"" + pic_a + "\"}", ""), {"a"}, {},
       group("g1", "", E("a", "m1"))},
      {"a failed add is listed once", true, group("g1", E("a", "m1"), ""), desc(feat("a", "m1") + "," + feat("b", "m2"), ""),
       {"a", "b"}, {}, group("g1", E("a", "m1") + "," + E("b", "m2"), ""), 1, {{"a", 5}, {"b", 5}}},
      {"an add answered -1 counts as added", true, kAbsent, desc(feat("a", "m1"), ""), {"a"}, {}, group("g1", "", E("a", "m1")),
       1, {{"a", -1}}},
      {"empty lists still write the file", true, kAbsent, desc("", ""), {}, {}, group("g1", "", "")},
      {"clean one group", true, group("g1", E("c", "m3"), E("a", "m1") + "," + E("b", "m2")),
       "{\"groupId\":\"g1\",\"isCleanAll\":1,\"addFaceInfos\":[" + feat("z", "m9") + "],\"deleteFaceInfos\":[]}", {},
       {"a", "b"}, group("g1", "", "")},
      {"no groupId leaves the file alone", false, two, "{\"addFaceInfos\":[" + feat("z", "m9") + "],\"deleteFaceInfos\":[]}",
       {}, {}, two},
      {"no addFaceInfos leaves the file alone", false, two, "{\"groupId\":\"g1\",\"deleteFaceInfos\":[]}", {}, {}, two},
      {"no deleteFaceInfos leaves the file alone", false, two, "{\"groupId\":\"g1\",\"addFaceInfos\":[]}", {}, {}, two},
      {"a face added again with a new digest replaces its entry", true, two, desc(feat("a", "m9"), ""), {"a"}, {},
       group("g1", "", E("b", "m2") + "," + E("a", "m9"))},
      {"a new digest that fails to add leaves the old entry", true, two, desc(feat("a", "m9"), ""), {"a"}, {},
       group("g1", E("a", "m9"), E("a", "m1") + "," + E("b", "m2")), 1, {{"a", 5}}},
      {"a clean keeps the faces whose delete failed", true, group("g1", E("c", "m3"), E("a", "m1") + "," + E("b", "m2")),
       "{\"groupId\":\"g1\",\"isCleanAll\":1,\"addFaceInfos\":[],\"deleteFaceInfos\":[]}", {}, {"a", "b"},
       group("g1", "", E("a", "m1")), 1, {}, {{"a", 3}}},
      {"a face id too long for the person record is refused, not cut", true, kAbsent,
       desc(feat(std::string(64, 'i'), "m1") + "," + feat(std::string(63, 'j'), "m2"), ""), {std::string(63, 'j')}, {},
       group("g1", E(std::string(64, 'i'), "m1"), E(std::string(63, 'j'), "m2"))},
      {"a group file that is no group tree is deleted", false, "{\"x\":1}", desc(feat("a", "m1"), ""), {}, {}, kAbsent},
      {"a description that is not JSON changes nothing", false, two, "groupId: g1", {}, {}, two},
      {"a groupId with a slash is refused", false, two,
       "{\"groupId\":\"../g1\",\"addFaceInfos\":[" + feat("z", "m9") + "],\"deleteFaceInfos\":[]}", {}, {}, two},
      {"an empty groupId is refused", false, two,
       "{\"groupId\":\"\",\"addFaceInfos\":[" + feat("z", "m9") + "],\"deleteFaceInfos\":[]}", {}, {}, two},
  };
  // The SDK is started once for all rows; each row resets the recorder, the mode and the group
  // file itself.
  start_sdk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.added.clear();
    rec_.deleted.clear();
    rec_.add_result = c.add_result;
    rec_.delete_result = c.delete_result;
    // Set after kivu_mv_init, so the rows that depend on the mode only pass if the job reads it
    // from cfg_ when it runs.
    cfg_.update_mode = c.update_mode;
    ::unlink(group_path("g1").c_str());
    if (c.initial != kAbsent) norva_test::write_file(group_path("g1"), c.initial);
    // Taken before the sync so that rows which must not upload can check that the count stayed the
    // same.
    size_t stored_before = cloud_->stored_count();
    sync(c.description);
    EXPECT_EQ(c.added, added_ids());
    EXPECT_EQ(c.deleted, rec_.deleted);
    // kAbsent here means the job deleted the file, as the row with a non-group tree expects.
    std::string now = file_or_absent(group_path("g1"));
    EXPECT_EQ(c.expected, now);
    if (c.written) {
      EXPECT_EQ(now, cloud_->stored(store_id("g1")));
    } else {
      EXPECT_EQ(stored_before, cloud_->stored_count());
    }
    // Status 0 after each row shows that no job is still running when the next row starts.
    EXPECT_EQ(0, get_deploy_status());
    // Progress is checked only for rows that ran to their end.
    if (c.written) {
      EXPECT_EQ("{\"Rate\": 100.000000}", rate());
    }
  }
  // Nothing was written outside the data directory, nor under odd names.
  std::string parent = cloud_->data_path() + "/..";
  EXPECT_NE(0, ::access((parent + "/g1").c_str(), F_OK));
  EXPECT_NE(0, ::access((cloud_->data_path() + "/s_").c_str(), F_OK));
}

// Each failed attempt appends another copy of the entry to the failed list, so after two syncs
// there are two copies. A successful third sync removes both and leaves one current entry.
TEST_F(SyncJob, AFaceWhosePictureFailedIsListedPerFailureUntilALaterSyncAddsIt) {
  start_sdk();
  const std::string desc = "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"late\","
                           "\"faceMd5\":\"m\",\"faceUrl\":\"" + cloud_->url("late.jpg") + "\"}]}";
  sync(desc);
  sync(desc);
  EXPECT_TRUE(rec_.added.empty());
  EXPECT_EQ(group("g1", E("late", "m") + "," + E("late", "m"), ""), norva_test::read_file(group_path("g1")));
  // From now on the URL is served, so the third sync downloads "finally".
  cloud_->put("late.jpg", "finally");
  sync(desc);
  ASSERT_EQ(1u, rec_.added.size());
  EXPECT_EQ("finally", rec_.added[0].picture);
  const std::string expected = group("g1", "", E("late", "m"));
  EXPECT_EQ(expected, norva_test::read_file(group_path("g1")));
  EXPECT_EQ(expected, cloud_->stored(store_id("g1")));
}

// With both person callbacks cleared, adds count as failed and deletes are not carried out.
TEST_F(SyncJob, WithoutPersonCallbacksNoFaceCountsAsAddedOrDeleted) {
  // Written before start_sdk, so the file exists when the SDK starts.
  ASSERT_TRUE(norva_test::write_file(group_path("g1"), group("g1", "", E("x", "mx"))));
  start_sdk();
  register_add_person(nullptr, nullptr);
  register_delete_person(nullptr, nullptr);
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[" + E("x", "mx") +
       "],\"addFaceInfos\":[{\"faceId\":\"a\",\"faceMd5\":\"m1\",\"features\":[\"f\"]}]}");
  // The device got nothing: "a" waits in the failed list, "x" stays current.
  EXPECT_EQ(group("g1", E("a", "m1"), E("x", "mx")), norva_test::read_file(group_path("g1")));
}

// A description that cannot be fetched, either because no server is listening or because the file
// is missing, ends the job without any callback or change to the group file.
TEST_F(SyncJob, UnusableRequestsEndTheJobWithoutTouchingTheGroupFile) {
  start_sdk();
  const std::string two = group("g1", "", E("a", "m1"));
  norva_test::write_file(group_path("g1"), two);
  // A port on which no server is expected to listen, so the https request fails to connect.
  int closed_port = norva_test::free_tcp_port();
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(closed_port) + "/d.json",
                                cloud_->url("missing.json")}) {
    ASSERT_TRUE(run_sync(url)) << url;
  }
  // A request without a description URL is still answered with status 0 but starts nothing that
  // changes the file.
  auto r = call_service("SyncFacePictures", "{\"OtherURL\": \"x\"}");
  EXPECT_EQ("{\"SyncPicStatus\": 0}", r.text);
  EXPECT_TRUE(norva_test::wait_until([] { return get_deploy_status() == 0; }));
  EXPECT_EQ(two, norva_test::read_file(group_path("g1")));
  EXPECT_TRUE(rec_.added.empty());
  EXPECT_EQ(0, rec_.delete_all_calls);
}

// When both URLs are given, only the features description is applied: group gf gets a file and gp
// does not.
TEST_F(SyncJob, FeaturesUrlIsPreferredOverPictureUrl) {
  start_sdk();
  cloud_->put("f.json", "{\"groupId\":\"gf\",\"addFaceInfos\":[{\"faceId\":\"f\",\"faceMd5\":\"1\",\"features\":[\"x\"]}],"
                        "\"deleteFaceInfos\":[]}");
  cloud_->put("p.json", "{\"groupId\":\"gp\",\"addFaceInfos\":[],\"deleteFaceInfos\":[]}");
  auto r = call_service("SyncFaceFeatures", "{\"FacePicURL\": \"" + cloud_->url("p.json") +
                                                "\", \"FacePicFeaturesURL\": \"" + cloud_->url("f.json") + "\"}");
  EXPECT_EQ("{\"SyncPicStatus\": 0}", r.text);
  ASSERT_TRUE(norva_test::wait_until([] { return get_deploy_status() == 0; }));
  EXPECT_EQ(0, ::access(group_path("gf").c_str(), F_OK));
  EXPECT_NE(0, ::access(group_path("gp").c_str(), F_OK));
}

// A clean of all groups calls delete-all once and no per-face delete. It empties and uploads every
// group file, leaves other files alone and does not treat a name ending in ".bak" as a group.
TEST_F(SyncJob, CleanAllGroupsEmptiesEveryGroupFileAndCallsDeleteAllOnce) {
  norva_test::write_file(group_path("g1"), group("g1", "", E("a", "m1")));
  norva_test::write_file(group_path("g2"), group("g2", E("b", "m2"), ""));
  norva_test::write_file(cloud_->data_path() + "/notes.txt", "keep me");
  start_sdk();
  // Written after the start-up scan, which would fold a backup back in: a
  // backup is left alone, a group whose id merely contains ".bak" is not.
  norva_test::write_file(group_path("g3.bakery"), group("g3.bakery", "", E("c", "m3")));
  norva_test::write_file(group_path("g4.bak"), "backup");
  // A nonzero progress is set first, so the 0.000000 read afterwards comes from the clean itself.
  set_deploy_process(0.5f);
  sync("{\"isCleanAllGroup\": true}");
  EXPECT_EQ("{\"Rate\": 0.000000}", rate());  // a clean of all groups reports no progress
  EXPECT_EQ(1, rec_.delete_all_calls);
  EXPECT_TRUE(rec_.deleted.empty());
  for (const char* id : {"g1", "g2", "g3.bakery"}) {
    EXPECT_EQ(group(id, "", ""), norva_test::read_file(group_path(id))) << id;
    EXPECT_EQ(group(id, "", ""), cloud_->stored(store_id(id))) << id;
  }
  EXPECT_EQ("keep me", norva_test::read_file(cloud_->data_path() + "/notes.txt"));
  EXPECT_EQ("backup", norva_test::read_file(group_path("g4.bak")));
  // The backup was never uploaded, so store_id falls back to "".
  EXPECT_EQ("", store_id("g4.bak"));
}

// The callback gets the first 1023 characters of a 2000-character userInfo, while the group file
// keeps all 2000.
TEST_F(SyncJob, ALongUserInfoIsCutForTheCallbackAndKeptInTheGroupFile) {
  start_sdk();
  const std::string long_info(2000, 'u');
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"i\","
       "\"faceMd5\":\"m\",\"userInfo\":\"" + long_info + "\",\"features\":[]}]}");
  ASSERT_EQ(1u, rec_.added.size());
  EXPECT_EQ(long_info.substr(0, 1023), rec_.added[0].user_info);
  EXPECT_EQ(group("g1", "", "{\"userInfo\":\"" + long_info + "\",\"faceId\":\"i\",\"faceMd5\":\"m\"}"),
            norva_test::read_file(group_path("g1")));
}

// Four held-back adds make progress visible step by step. Progress counts faces that reached the
// callback: with 4 faces, k arrived reads 25*k, so 100 is already reported while the fourth add is
// still held.
TEST_F(SyncJob, ProgressRisesDuringAJobAndASecondSyncIsRefused) {
  // Uploaded by the start-up scan.
  norva_test::write_file(group_path("g1"), group("g1", "", E("a", "m1")));
  start_sdk();
  const std::string before = store_id("g1");
  // A non-empty id shows that the start-up scan uploaded the file.
  ASSERT_FALSE(before.empty());

  // As used in these tests, allow_adds(0) holds each add in the callback and later calls release
  // more of them; -1 releases all.
  rec_.allow_adds(0);
  std::string adds;
  for (int i = 0; i < 4; ++i) {
    adds += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m\",\"features\":[\"x\"]}";
  }
  cloud_->put("long.json", "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}");
  auto first = call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("long.json") + "\"}");
  EXPECT_EQ("{\"SyncPicStatus\": 0}", first.text);
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(rec_.wait_arrived(k));
    char expected[64];
    // %f prints six decimals, e.g. 50.000000 for k == 2, matching the service's text.
    std::snprintf(expected, sizeof expected, "{\"Rate\": %f}", 25.0 * k);
    EXPECT_EQ(expected, rate());
    if (k == 2) {
      // While a job runs, a second request is answered with result 0 but status 1, and the store
      // id reads as empty.
      auto second = call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("long.json") + "\"}");
      EXPECT_EQ(0, second.result);
      EXPECT_EQ("{\"SyncPicStatus\": 1}", second.text);
      auto query = call_service("QueryAddedUserInfo", "{\"GroupID\": \"g1\"}");
      EXPECT_EQ("{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 1}", query.text);
    }
    rec_.allow_adds(k);
  }
  ASSERT_TRUE(norva_test::wait_until([] { return get_deploy_status() == 0; }));
  EXPECT_EQ(4u, rec_.added.size());
  EXPECT_EQ("{\"Rate\": 100.000000}", rate());
  const std::string after = store_id("g1");
  // The finished job uploads a new copy under a new store id.
  EXPECT_NE(before, after);
  EXPECT_EQ(norva_test::read_file(group_path("g1")), cloud_->stored(after));
}

// Stopping the SDK lets a running job apply its faces and save, but refuses new jobs with result
// -1.
TEST_F(SyncJob, AJobRunningWhenTheSdkStopsRunsToItsEnd) {
  start_sdk();
  rec_.allow_adds(0);
  cloud_->put("stop.json", "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":["
                           "{\"faceId\":\"a\",\"faceMd5\":\"m1\",\"features\":[\"x\"]}]}");
  EXPECT_EQ("{\"SyncPicStatus\": 0}",
            call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("stop.json") + "\"}").text);
  ASSERT_TRUE(rec_.wait_arrived(1));
  // The SDK is stopped while the first add is still held in the callback.
  kivu_mv_deinit();
  rec_.allow_adds(-1);
  ASSERT_TRUE(norva_test::wait_until([] { return get_deploy_status() == 0; }));
  EXPECT_EQ(group("g1", "", E("a", "m1")), norva_test::read_file(group_path("g1")));
  // Stopped, the SDK starts no new job.
  EXPECT_EQ(-1, call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("stop.json") + "\"}").result);
}

// Neither size nor content type limits a picture: 5 MiB plus 17 bytes arrive whole, and an HTML
// page is handed over as it is.
TEST_F(SyncJob, LargePicturesAndHtmlInsteadOfAPictureAreHandedOverWhole) {
  start_sdk();
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // A varying byte pattern, with zeros among the values, so a lost, repeated or reordered chunk
  // would change the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  cloud_->put("big.jpg", big);
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":["
       "{\"faceId\":\"big\",\"faceMd5\":\"1\",\"faceUrl\":\"" + cloud_->url("big.jpg") + "\"},"
       "{\"faceId\":\"html\",\"faceMd5\":\"2\",\"faceUrl\":\"" + cloud_->url("page.html") + "\"}]}");
  ASSERT_EQ(2u, rec_.added.size());
  // EXPECT_TRUE keeps a failure from printing both 5 MiB strings.
  EXPECT_TRUE(rec_.added[0].picture == big);
  EXPECT_TRUE(rec_.added[0].zero_after_picture);
  EXPECT_EQ("<html><body>not a picture</body></html>", rec_.added[1].picture);
}

// 100000 adds, then 100000 deletes of the same ids. The deletes carry digest "x", unlike the
// stored m<i>, yet every entry is removed.
TEST_F(SyncJob, ADescriptionOfAHundredThousandFacesIsApplied) {
  cfg_.cfg_log.lvl = 3;  // keep the console quiet
  start_sdk();
  std::string adds;
  // About 64 bytes per add item, so the string grows without repeated reallocation.
  adds.reserve(100000 * 64);
  for (int i = 0; i < 100000; ++i) {
    adds += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m" +
            std::to_string(i) + "\",\"features\":[\"v\"]}";
  }
  sync("{\"groupId\":\"big\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}");
  EXPECT_EQ(100000u, rec_.added.size());
  kivu::JsonPtr tree(cJSON_Parse(norva_test::read_file(group_path("big")).c_str()));
  EXPECT_EQ(100000, cJSON_GetArraySize(cJSON_GetObjectItem(tree.get(), "currentFaceInfos")));
  // Deleting them all again walks both lists once.
  std::string dels;
  for (int i = 0; i < 100000; ++i) dels += std::string(i ? "," : "") + E("f" + std::to_string(i), "x");
  sync("{\"groupId\":\"big\",\"addFaceInfos\":[],\"deleteFaceInfos\":[" + dels + "]}");
  EXPECT_EQ(100000u, rec_.deleted.size());
  EXPECT_EQ(group("big", "", ""), norva_test::read_file(group_path("big")));
}

// A description larger than sync_description_max fails the whole job. No callback runs, and the
// file, its store id and the full progress are all left as they were.
TEST_F(SyncJob, ADescriptionBeyondItsCapFailsTheJobAndLeavesTheGroupFile) {
  const std::string two = group("g1", "", E("a", "m1"));
  norva_test::write_file(group_path("g1"), two);
  cfg_.sync_description_max = 256;
  start_sdk();
  const std::string before = store_id("g1");
  std::string adds;
  for (int i = 0; i < 10; ++i) {
    adds += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m\",\"features\":[\"x\"]}";
  }
  const std::string big = "{\"groupId\":\"g1\",\"deleteFaceInfos\":[" + E("a", "m1") + "],\"addFaceInfos\":[" + adds + "]}";
  // Guards the premise: ten adds plus a delete must exceed the 256-byte cap.
  ASSERT_GT(big.size(), 256u);
  sync(big);
  EXPECT_TRUE(rec_.added.empty());
  EXPECT_TRUE(rec_.deleted.empty());
  EXPECT_EQ(two, norva_test::read_file(group_path("g1")));
  EXPECT_EQ(before, store_id("g1"));
  EXPECT_NE("{\"Rate\": 100.000000}", rate());
}

// With picture_max 8, pic_a (10 bytes) fails only face a and pic_b (5 bytes) is added. The job
// still completes with progress 100.
TEST_F(SyncJob, APictureBeyondItsCapFailsOnlyItsFace) {
  cfg_.picture_max = 8;  // pic_a has 10 bytes, pic_b 5
  start_sdk();
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":["
       "{\"faceId\":\"a\",\"faceMd5\":\"1\",\"faceUrl\":\"" + cloud_->url("pic_a.jpg") + "\"},"
       "{\"faceId\":\"b\",\"faceMd5\":\"2\",\"faceUrl\":\"" + cloud_->url("pic_b.jpg") + "\"}]}");
  EXPECT_EQ(std::vector<std::string>{"b"}, added_ids());
  EXPECT_EQ(group("g1", E("a", "1"), E("b", "2")), norva_test::read_file(group_path("g1")));
  EXPECT_EQ("{\"Rate\": 100.000000}", rate());
}

// When the save fails, the face that reached the device is not in the file and no new copy is
// uploaded. The next job of any group saves g1 as the device holds it, and later syncs of g1 build
// on that.
TEST_F(SyncJob, AGroupFileThatCannotBeSavedFailsTheJobAndIsSavedByTheNextOne) {
  const std::string two = group("g1", "", E("a", "m1"));
  norva_test::write_file(group_path("g1"), two);
  start_sdk();
  const std::string before = store_id("g1");
  // The save writes a temporary file beside the group file first: a
  // directory in its place makes every save of g1 fail.
  const std::string blocker = cloud_->data_path() + "/.tmp_s_g1";
  ASSERT_EQ(0, ::mkdir(blocker.c_str(), 0755));
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[{\"faceId\":\"c\",\"faceMd5\":\"m3\","
       "\"features\":[\"x\"]}]}");
  // The callback ran even though the file could not be written.
  EXPECT_EQ(std::vector<std::string>{"c"}, added_ids());
  EXPECT_EQ(two, norva_test::read_file(group_path("g1")));
  EXPECT_NE("{\"Rate\": 100.000000}", rate());
  EXPECT_EQ(before, store_id("g1"));  // no new store id for the old file

  // Room again: the next job saves what the device already holds.
  ASSERT_EQ(0, ::rmdir(blocker.c_str()));
  // A sync of another group also writes the pending g1 state: a and c current.
  sync("{\"groupId\":\"g2\",\"deleteFaceInfos\":[],\"addFaceInfos\":[]}");
  EXPECT_EQ(group("g1", "", E("a", "m1") + "," + E("c", "m3")), norva_test::read_file(group_path("g1")));
  // And a later sync of the group builds on it.
  sync("{\"groupId\":\"g1\",\"deleteFaceInfos\":[" + E("a", "m1") + "],\"addFaceInfos\":[]}");
  const std::string after = group("g1", "", E("c", "m3"));
  EXPECT_EQ(after, norva_test::read_file(group_path("g1")));
  EXPECT_EQ(after, cloud_->stored(store_id("g1")));
}

// A stop requested while the second face is in the callback ends the job after that face. The two
// applied faces are saved and uploaded, and progress reads 2 of 4, i.e. 50.
TEST_F(SyncJob, AStopEndsTheJobAtAFaceBoundaryAndSavesWhatWasApplied) {
  start_sdk();
  rec_.allow_adds(0);
  std::string adds;
  for (int i = 0; i < 4; ++i) {
    adds += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m\",\"features\":[\"x\"]}";
  }
  cloud_->put("stopped.json", "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}");
  ASSERT_EQ("{\"SyncPicStatus\": 0}",
            call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("stopped.json") + "\"}").text);
  ASSERT_TRUE(rec_.wait_arrived(1));
  rec_.allow_adds(1);
  ASSERT_TRUE(rec_.wait_arrived(2));
  // Asked while the second face is with the host: that face is finished.
  kivu_sync_request_stop(true);
  rec_.allow_adds(-1);
  bool ended = norva_test::wait_until([] { return get_deploy_status() == 0; });
  // The stop flag is cleared before the ASSERT, so a timeout cannot leave it set for later tests.
  kivu_sync_request_stop(false);
  ASSERT_TRUE(ended);
  EXPECT_EQ((std::vector<std::string>{"f0", "f1"}), added_ids());
  const std::string saved = group("g1", "", E("f0", "m") + "," + E("f1", "m"));
  EXPECT_EQ(saved, norva_test::read_file(group_path("g1")));
  EXPECT_EQ(saved, cloud_->stored(store_id("g1")));
  EXPECT_EQ("{\"Rate\": 50.000000}", rate());
}

// CPU time of the whole process, in seconds.
double cpu_seconds() {
  // User plus system time: for example 1 s 200000 µs user and 0 s 300000 µs system give 1.5.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Whole seconds are added first; the two microsecond fields are summed and divided by 1e6.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The first sync fails all 20000 adds, filling the failed list. The retry adds them all and must
// empty that list at a cost close to the first run's.
TEST_F(SyncJob, RetryingManyFailedFacesCostsAboutWhatTheFirstAttemptDid) {
  cfg_.cfg_log.lvl = 3;  // keep the console quiet
  start_sdk();
  const int n = 20000;
  std::string adds;
  for (int i = 0; i < n; ++i) {
    adds += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m\",\"features\":[\"v\"]}";
    // Code 5 makes each add fail, as in the table row where a failed add is listed once.
    rec_.add_result["f" + std::to_string(i)] = 5;
  }
  const std::string desc = "{\"groupId\":\"r\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}";
  double t0 = cpu_seconds();
  sync(desc);
  double first = cpu_seconds() - t0;
  rec_.add_result.clear();
  t0 = cpu_seconds();
  sync(desc);
  double retry = cpu_seconds() - t0;
  kivu::JsonPtr tree(cJSON_Parse(norva_test::read_file(group_path("r")).c_str()));
  EXPECT_EQ(n, cJSON_GetArraySize(cJSON_GetObjectItem(tree.get(), "currentFaceInfos")));
  EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(tree.get(), "failedFaceInfos")));
  // Removing each retried face from the failed list must not walk it: that
  // made the retry many times slower than the first attempt.
  EXPECT_LT(retry, 4 * first + 0.2) << "first " << first << " s, retry " << retry << " s";
}

}  // namespace
