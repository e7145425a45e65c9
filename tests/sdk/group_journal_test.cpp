// The streamed merge of a group file with a sync's journal, checked against
// what cJSON makes of the same file and changes: the new file must be the
// bytes that parsing the old file, changing the tree and printing it give.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivu_face_index.h"
#include "kivu_group_journal.h"
#include "kivu_sdk_util.h"
#include "norva_test/support.h"

namespace {

using kivu::JsonPtr;

// An empty string when printing gives nothing, so a comparison fails instead of crashing.
std::string printed(const cJSON* t) {
  kivu::CharPtr s = kivu::print_json(t);
  return s ? s.get() : "";
}

// userInfo holds a multibyte UTF-8 sequence, a quote and a line end, so both sides must escape
// alike.
JsonPtr entry(const char* id, const char* md5) {
  JsonPtr e(cJSON_CreateObject());
  cJSON_AddStringToObject(e.get(), "userInfo", "u\xc3\xa9\"\n");
  cJSON_AddStringToObject(e.get(), "faceId", id);
  cJSON_AddNumberToObject(e.get(), "index", 7);
  cJSON_AddStringToObject(e.get(), "faceMd5", md5);
  return e;
}

// The same changes on a cJSON tree, the way the job used to make them.
void remove_first(cJSON* list, const char* id) {
  // Only the first entry with that faceId is deleted; none found is a no-op. The list must not be
  // null.
  for (cJSON* e = list->child; e; e = e->next) {
    const char* i = kivu::member_text(e, "faceId");
    if (i && std::string(i) == id) {
      cJSON_Delete(cJSON_DetachItemViaPointer(list, e));
      return;
    }
  }
}

struct Case {
  const char* what;
  std::string file;
};

TEST(GroupJournal, MergedFileIsWhatCJsonPrintsForTheSameChanges) {
  // The third case relies on cJSON_GetObjectItem matching keys without regard to case. The fourth
  // relies on it returning the first of two equal keys, so only the first list may change.
  const std::vector<Case> cases = {
      {"as the job writes it",
       "{\"failedFaceInfos\":[{\"faceId\":\"x\",\"faceMd5\":\"mx\"}],\"addFaceInfos\":[],\"currentFaceInfos\":["
       "{\"faceId\":\"a\",\"faceMd5\":\"m1\"},{\"faceId\":\"b\",\"faceMd5\":\"m2\"}],\"groupId\":\"g1\","
       "\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}"},
      {"blanks, line ends and another key order",
       "{\n  \"groupId\" : \"g1\",\n  \"currentFaceInfos\" : [ {\"faceId\" : \"a\", \"faceMd5\" : \"m1\"} ,\n"
       " {\"faceId\":\"b\",\"faceMd5\":\"m2\"} ],\n \"failedFaceInfos\":[ ] , \"isCleanAll\":\"\" }\n"},
      {"escapes, numbers and keys of other case",
       "{\"FAILEDFACEINFOS\":[],\"CurrentFaceInfos\":[{\"userInfo\":\"\\u00e9\\/\\t\\u0001\\\"\",\"faceId\":\"a\","
       "\"index\":1.5,\"faceMd5\":\"m1\"},{\"faceId\":\"b\",\"index\":12345678901234,\"big\":1e300,\"neg\":-0,"
       "\"faceMd5\":\"m2\",\"tags\":[true,false,null,{\"k\":[]}]}],\"groupId\":\"g1\",\"extra\":{\"n\":-2.5e-7}}"},
      {"a second list of the same name stays as it is",
       "{\"failedFaceInfos\":[],\"currentFaceInfos\":[{\"faceId\":\"a\",\"faceMd5\":\"m1\"}],"
       "\"currentFaceInfos\":[{\"faceId\":\"a\",\"faceMd5\":\"m1\"}],\"groupId\":\"g1\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    norva_test::TempDir dir;
    const std::string path = dir.file("s_g1");
    ASSERT_TRUE(norva_test::write_file(path, c.file));
    kivu::GroupIndex index;
    int64_t size;
    uint64_t digest;
    // The size and digest taken here tie the journal to this exact file content; a later test
    // shows a mismatch gives kStale.
    ASSERT_EQ(kivu::Scan::kTree, kivu::scan_group_file(path, index, &size, &digest));

    JsonPtr added = entry("c", "m3");
    JsonPtr readded = entry("b", "m9");  // a new digest replaces b's entry
    JsonPtr failed = entry("d", "m4");
    kivu::Journal j;
    ASSERT_TRUE(j.open(kivu::journal_path(path), size, digest));
    // The journal order matches the tree edits below: a is deleted, c is appended, b is removed
    // and appended again with its new digest, x leaves the failed list and d joins it.
    j.deleted("a");
    j.added(added.get());
    j.added(readded.get());
    j.failed(failed.get());
    j.retried("x", "mx");
    ASSERT_TRUE(j.close());
    ASSERT_EQ(kivu::Merge::kSaved, kivu::merge_journal(path, "g1"));

    JsonPtr tree(cJSON_Parse(c.file.c_str()));
    cJSON* current = cJSON_GetObjectItem(tree.get(), "currentFaceInfos");
    cJSON* failed_list = cJSON_GetObjectItem(tree.get(), "failedFaceInfos");
    remove_first(current, "a");
    remove_first(current, "b");
    cJSON_AddItemToArray(current, cJSON_Duplicate(added.get(), 1));
    cJSON_AddItemToArray(current, cJSON_Duplicate(readded.get(), 1));
    remove_first(failed_list, "x");
    cJSON_AddItemToArray(failed_list, cJSON_Duplicate(failed.get(), 1));
    // The merged file must equal cJSON's printed bytes, so key order, untouched members and number
    // formats must survive the merge.
    EXPECT_EQ(printed(tree.get()), norva_test::read_file(path));
    // After a saved merge the journal file no longer exists.
    EXPECT_NE(0, ::access(kivu::journal_path(path).c_str(), F_OK));
  }
}

TEST(GroupJournal, AJournalIsAppliedOnceEvenWhenItOutlivesItsMerge) {
  norva_test::TempDir dir;
  const std::string path = dir.file("s_g1");
  const std::string jpath = kivu::journal_path(path);
  int64_t size;
  uint64_t digest;
  ASSERT_TRUE(kivu::file_digest(path, &size, &digest));
  // Size -1 is what file_digest reports for a missing file; the merge then starts from the empty
  // group skeleton.
  EXPECT_EQ(-1, size);  // a group without a file yet
  JsonPtr added = entry("c", "m3");
  kivu::Journal j;
  ASSERT_TRUE(j.open(jpath, size, digest));
  j.added(added.get());
  ASSERT_TRUE(j.close());
  const std::string journal = norva_test::read_file(jpath);
  ASSERT_EQ(kivu::Merge::kSaved, kivu::merge_journal(path, "g1"));
  const std::string merged = norva_test::read_file(path);
  EXPECT_EQ("{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[" + printed(added.get()) +
                "],\"groupId\":\"g1\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}",
            merged);
  // A crash between the new file and the journal's removal leaves both.
  ASSERT_TRUE(norva_test::write_file(jpath, journal));
  // The restored journal carries the old size and digest, which no longer match the merged file,
  // so it is refused and the file stays as it was.
  EXPECT_EQ(kivu::Merge::kStale, kivu::merge_journal(path, "g1"));
  EXPECT_EQ(merged, norva_test::read_file(path));
  // A stale journal is removed as well.
  EXPECT_NE(0, ::access(jpath.c_str(), F_OK));
}

TEST(GroupJournal, ALineCutShortByACrashIsLeftOut) {
  norva_test::TempDir dir;
  const std::string path = dir.file("s_g1");
  const std::string jpath = kivu::journal_path(path);
  JsonPtr a = entry("a", "m1"), b = entry("b", "m2");
  kivu::Journal j;
  ASSERT_TRUE(j.open(jpath, -1, 0));
  j.added(a.get());
  j.added(b.get());
  ASSERT_TRUE(j.close());
  std::string text = norva_test::read_file(jpath);
  // Cutting the last 5 bytes damages only b's line; a stays and must still be applied.
  ASSERT_TRUE(norva_test::write_file(jpath, text.substr(0, text.size() - 5)));
  ASSERT_EQ(kivu::Merge::kSaved, kivu::merge_journal(path, "g1"));
  EXPECT_EQ("{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[" + printed(a.get()) +
                "],\"groupId\":\"g1\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}",
            norva_test::read_file(path));
}

TEST(GroupIndex, KnowsPairsAndIdsThroughAddsRemovalsAndGrowth) {
  kivu::GroupIndex index;
  const int n = 5000;
  // 5000 ids make the index grow many times over.
  for (int i = 0; i < n; ++i) index.add_current(("f" + std::to_string(i)).c_str(), "m");
  index.add_current("f7", "other");  // a second entry of f7
  index.add_current(nullptr, "m");     // no id: counted, never found
  // n + 2 counts the second f7 entry and the entry without an id.
  EXPECT_EQ(static_cast<size_t>(n + 2), index.current_count());
  EXPECT_TRUE(index.current_has("f4999", "m"));
  EXPECT_FALSE(index.current_has("f4999", "x"));
  EXPECT_FALSE(index.current_has("f5000", "m"));
  // Removal by id takes the entries in list order.
  EXPECT_TRUE(index.remove_current("f7"));
  EXPECT_FALSE(index.current_has("f7", "m"));
  EXPECT_TRUE(index.current_has("f7", "other"));
  // Removes the f7 entry left over after the first removal.
  index.remove_current_all("f7");
  EXPECT_FALSE(index.current_has("f7", "other"));
  EXPECT_FALSE(index.remove_current("f7"));
  // Every even id is removed, and each removal must report success.
  for (int i = 0; i < n; i += 2) EXPECT_TRUE(index.remove_current(("f" + std::to_string(i)).c_str()));
  for (int i = 0; i < n; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(i % 2 == 1, index.current_has(("f" + std::to_string(i)).c_str(), "m")) << i;
  }
  index.add_failed("a", "m");
  // After two adds of the same pair, one erase leaves no match.
  index.add_failed("a", "m");
  EXPECT_TRUE(index.failed_has("a", "m"));
  index.erase_failed("a", "m");
  EXPECT_FALSE(index.failed_has("a", "m"));
}

}  // namespace
