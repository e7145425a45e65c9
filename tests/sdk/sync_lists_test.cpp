// List operations of the sync job, checked against their plain definitions.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kivu_sdk_util.h"
#include "kivu_sync_job.h"

namespace {

using kivu::JsonPtr;

// Compact print of a tree, so it compares equal to the literals written without spaces.
std::string text(const cJSON* j) { return kivu::print_json(j).get(); }

// Returns -1 when the id is found and removed, otherwise the number of items looked at. For
// example, "b" kept gives 2, and "c" or "z" give 2 because the walk stops at the item without
// faceId. A null id, an empty array, an object or a null list give 0.
TEST(DeletedList, LookupReportsFoundRemovedNotFoundAndStopsAtAnItemWithoutFaceId) {
  const char list[] = "[{\"faceId\":\"a\"},{\"faceId\":\"b\"},{\"x\":1},{\"faceId\":\"c\"}]";
  struct Case {
    const char* id;
    int remove;
    int expected;
    const char* list_after;
  } cases[] = {
      {"b", 1, -1, "[{\"faceId\":\"a\"},{\"x\":1},{\"faceId\":\"c\"}]"},
      {"b", 0, 2, list},  // found, not removed: number of items looked at
      {"c", 1, 2, list},  // behind the item without "faceId"
      {"z", 1, 2, list},
      {nullptr, 1, 0, list},
  };
  for (const auto& c : cases) {
    JsonPtr l(cJSON_Parse(list));
    EXPECT_EQ(c.expected, is_in_deleted_list(c.id, l.get(), c.remove)) << (c.id ? c.id : "null");
    EXPECT_EQ(c.list_after, text(l.get())) << (c.id ? c.id : "null");
  }
  JsonPtr empty(cJSON_Parse("[]"));
  JsonPtr object(cJSON_Parse("{\"faceId\":\"a\"}"));
  EXPECT_EQ(0, is_in_deleted_list("a", empty.get(), 1));
  EXPECT_EQ(0, is_in_deleted_list("a", object.get(), 1));
  EXPECT_EQ(0, is_in_deleted_list("a", nullptr, 1));
}

// The walk of the delete phase, written with is_in_deleted_list as the job
// describes it.
void reference_walk(cJSON* current, cJSON* deleted) {
  cJSON* e = current->child;
  while (e) {
    // next is saved before the entry may be detached and freed.
    cJSON* next = e->next;
    const char* id = kivu::member_text(e, "faceId");
    if (id) {
      int r = is_in_deleted_list(id, deleted, 1);
      if (r == 0) break;
      if (r == -1) cJSON_Delete(cJSON_DetachItemViaPointer(current, e));
    }
    e = next;
  }
}

// Ids f0 to f9 make duplicates common. With gaps, an item lacks faceId when gap draws 0, about 1
// in 20. The field n keeps the items distinct in the printed text.
cJSON* random_list(std::mt19937& rng, int n, bool with_gaps) {
  cJSON* l = cJSON_CreateArray();
  std::uniform_int_distribution<int> id(0, 9), gap(0, 19);
  for (int i = 0; i < n; ++i) {
    cJSON* e = cJSON_CreateObject();
    if (!with_gaps || gap(rng) != 0) cJSON_AddStringToObject(e, "faceId", ("f" + std::to_string(id(rng))).c_str());
    cJSON_AddNumberToObject(e, "n", i);
    cJSON_AddItemToArray(l, e);
  }
  return l;
}

// A fixed seed makes each failing round repeat. Lengths 0 to 25 include empty lists, and both
// lists are compared after each walk, including what was taken from the delete list.
TEST(DeletedList, IndexedWalkGivesTheSameListsAsRepeatedLookups) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> len(0, 25);
  for (int round = 0; round < 2000; ++round) {
    JsonPtr cur1(random_list(rng, len(rng), true));
    JsonPtr del1(random_list(rng, len(rng), true));
    // Deep copies let both walks start from equal lists.
    JsonPtr cur2(cJSON_Duplicate(cur1.get(), 1));
    JsonPtr del2(cJSON_Duplicate(del1.get(), 1));
    reference_walk(cur1.get(), del1.get());
    remove_deleted_from_current(cur2.get(), del2.get());
    ASSERT_EQ(text(cur1.get()), text(cur2.get())) << round;
    ASSERT_EQ(text(del1.get()), text(del2.get())) << round;
  }
}

// Both a/1 entries go, while a/2 and the entry without a digest stay.
TEST(FailedList, RemovalTakesEveryEntryWithThatIdAndDigestOnly) {
  JsonPtr l(cJSON_Parse(
      "[{\"faceId\":\"a\",\"faceMd5\":\"1\"},{\"faceId\":\"a\",\"faceMd5\":\"2\"},{\"faceId\":\"a\"},"
      "{\"faceId\":\"a\",\"faceMd5\":\"1\"}]"));
  delete_item_in_list(l.get(), "a", "1");
  EXPECT_EQ("[{\"faceId\":\"a\",\"faceMd5\":\"2\"},{\"faceId\":\"a\"}]", text(l.get()));
}

// Escaped text placed between quotes must parse back to the original, including quotes,
// backslashes, control bytes and non-ASCII text. The second argument limits the output, e.g.
// "abcdef" with 2 gives "ab".
TEST(JsonText, EscapedTextsKeepAPayloadValidJson) {
  const char* nasty[] = {"plain", "quote\" and \\ backslash", "line\nend\ttab\x01", "{\"a\":1}", "über"};
  for (const char* s : nasty) {
    std::string payload = "{\"UserInfo\": \"" + kivu::json_escape(s) + "\"}";
    JsonPtr parsed(cJSON_Parse(payload.c_str()));
    ASSERT_TRUE(parsed) << payload;
    EXPECT_STREQ(s, kivu::member_text(parsed.get(), "UserInfo"));
  }
  EXPECT_EQ("ab", kivu::json_escape("abcdef", 2));
}

}  // namespace
