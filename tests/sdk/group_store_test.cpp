// Group files without servers: byte layout, look-ups, repair of interrupted
// saves (also under SIGKILL at random moments) and safe group ids.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_utils.h"
#include "kivu_group_store.h"
#include "kivu_sdk_util.h"
#include "kivu_sync_job.h"
#include "norva_test/support.h"

namespace {

using kivu::JsonPtr;

const char kEmptyG1[] =
    "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g1\","
    "\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}";

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
  }
  if (d) closedir(d);
  return out;
}

// The repair part of the start-up scan over every file of the directory.
void repair_all(const std::string& dir) {
  for (const auto& name : dir_names(dir)) {
    if (name.find(".bak") == std::string::npos) restore_group_file(dir, name);
  }
}

// A group tree with n faces, large enough that saving it takes a while.
JsonPtr big_tree(int n, const char* tag) {
  JsonPtr t(Create_emptyJson("g1"));
  cJSON* cur = cJSON_GetObjectItem(t.get(), "currentFaceInfos");
  for (int i = 0; i < n; ++i) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "userInfo", (std::string(tag) + " user " + std::to_string(i)).c_str());
    cJSON_AddStringToObject(e, "faceId", ("face-" + std::to_string(i)).c_str());
    cJSON_AddStringToObject(e, "faceMd5", "0123456789abcdef0123456789abcdef");
    cJSON_AddItemToArray(cur, e);
  }
  return t;
}

std::string printed(const cJSON* t) { return kivu::print_json(t).get(); }

TEST(GroupFile, NewEmptyFileHasTheFixedBytesWithoutBlanksOrLineEnd) {
  norva_test::TempDir dir;
  JsonPtr t(Create_emptyJson("g1"));
  ASSERT_TRUE(t);
  ASSERT_EQ(0, save_to_local_file(dir.file("s_g1").c_str(), t.get()));
  EXPECT_EQ(kEmptyG1, norva_test::read_file(dir.file("s_g1")));
  // Nothing but the group file is left behind.
  EXPECT_EQ(std::vector<std::string>{"s_g1"}, dir_names(dir.path()));
}

TEST(GroupFile, RewriteKeepsTheKeyOrderOfTheTreeItWasReadFrom) {
  norva_test::TempDir dir;
  const char text[] = "{\"groupId\":\"g1\",\"currentFaceInfos\":[{\"faceId\":\"a\",\"faceMd5\":\"m\"}],\"failedFaceInfos\":[]}";
  JsonPtr t(cJSON_Parse(text));
  ASSERT_EQ(0, save_to_local_file(dir.file("s_g1").c_str(), t.get()));
  EXPECT_EQ(text, norva_test::read_file(dir.file("s_g1")));
}

TEST(GroupFile, SaveIntoMissingDirectoryFailsAndWritesNothing) {
  norva_test::TempDir dir;
  JsonPtr t(Create_emptyJson("g1"));
  EXPECT_EQ(-1, save_to_local_file(dir.file("nope/s_g1").c_str(), t.get()));
  EXPECT_TRUE(dir_names(dir.path()).empty());
}

TEST(GroupFile, ItemLookupNeedsEqualIdAndDigestAndSkipsIncompleteEntries) {
  JsonPtr list(cJSON_Parse(
      "[{\"faceId\":\"a\"},{\"faceMd5\":\"m1\"},{\"FACEID\":\"b\",\"facemd5\":\"m2\"},"
      "{\"faceId\":\"c\",\"faceMd5\":\"m3\"},{\"faceId\":7,\"faceMd5\":\"m4\"}]"));
  struct Case {
    const char* id;
    const char* md5;
    int expected;
  } cases[] = {
      {"b", "m2", 1},   // keys found without regard to case
      {"c", "m3", 1},   //
      {"c", "m2", 0},   // digest differs
      {"C", "m3", 0},   // values compared exactly
      {"a", "m1", 0},   // the two halves in different entries
      {"7", "m4", 0},   // not a text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, _is_item_in_list(c.id, c.md5, list.get())) << c.id << "/" << c.md5;
  }
  EXPECT_EQ(0, _is_item_in_list("b", "m2", nullptr));
}

TEST(GroupTable, EntryNamesUseAtMost61CharactersOfTheGroupId) {
  std::string id(70, 'x');
  EXPECT_EQ("s_" + std::string(61, 'x'), group_entry_name(id.c_str()));
  EXPECT_EQ("s_g1", group_entry_name("g1"));
}

TEST(GroupId, OnlyIdsThatStayInsideTheDataDirectoryAreAccepted) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {{"g1", true},      {"a.b", true},     {"", false},     {"../x", false},
               {"..", false},     {"a/b", false},    {"/", false},    {"x..y", false},
               {"g 1", true}};
  for (const auto& c : cases) EXPECT_EQ(c.ok, group_id_is_safe(c.id)) << c.id;
  EXPECT_FALSE(group_id_is_safe(nullptr));
}

// Left-overs of an interrupted save and what the start-up repair makes of them.
TEST(GroupFileRepair, RestoresFromBackupOnlyWhenTheGroupFileIsEmptyOrBroken) {
  const std::string good_old = printed(big_tree(2, "old").get());
  const std::string good_new = printed(big_tree(3, "new").get());
  struct Case {
    const char* what;
    std::string group;
    std::string bak;
    std::string expected;
  } cases[] = {
      {"empty group file", "", good_old, good_old},
      {"truncated group file", good_new.substr(0, 40), good_old, good_old},
      {"group file that is JSON but no group tree", "{\"x\":1}", good_old, good_old},
      {"intact group file beside an older backup", good_new, good_old, good_new},
      {"empty backup", good_new, "", good_new},
  };
  for (const auto& c : cases) {
    norva_test::TempDir dir;
    norva_test::write_file(dir.file("s_g1"), c.group);
    norva_test::write_file(dir.file("s_g1.bak"), c.bak);
    repair_all(dir.path());
    EXPECT_EQ(c.expected, norva_test::read_file(dir.file("s_g1"))) << c.what;
    EXPECT_EQ(std::vector<std::string>{"s_g1"}, dir_names(dir.path())) << c.what;
  }
}

TEST(GroupFileRepair, RemovesTheTemporaryFileOfAnUnfinishedSave) {
  norva_test::TempDir dir;
  norva_test::write_file(dir.file("s_g1"), kEmptyG1);
  norva_test::write_file(dir.file(".tmp_s_g1"), "{\"failedFa");
  repair_all(dir.path());
  EXPECT_EQ(kEmptyG1, norva_test::read_file(dir.file("s_g1")));
  EXPECT_EQ(std::vector<std::string>{"s_g1"}, dir_names(dir.path()));
}

// The save of earlier versions: backup copy, then the group file truncated
// and rewritten in place.
void legacy_save(const std::string& path, const std::string& text) {
  copy_file(path.c_str(), (path + ".bak").c_str());
  FILE* f = std::fopen(path.c_str(), "w+");
  for (size_t off = 0; off < text.size(); off += 4096) {
    std::fwrite(text.data() + off, 1, std::min<size_t>(4096, text.size() - off), f);
    std::fflush(f);
  }
  std::fclose(f);
  ::unlink((path + ".bak").c_str());
}

// Kills a child at a random moment of a save; the repair must always leave
// the old or the new content.
TEST(GroupFileRepair, SaveKilledAtRandomMomentsLeavesOldOrNewContent) {
  JsonPtr old_tree = big_tree(20000, "old");
  JsonPtr new_tree = big_tree(30000, "new");
  const std::string old_text = printed(old_tree.get());
  const std::string new_text = printed(new_tree.get());

  for (bool legacy : {false, true}) {
    norva_test::TempDir dir;
    const std::string path = dir.file("s_g1");
    // How long one save takes here: where the first kill lands.
    ASSERT_TRUE(norva_test::write_file(path, old_text));
    auto t0 = std::chrono::steady_clock::now();
    if (legacy) legacy_save(path, new_text);
    else ASSERT_EQ(0, save_to_local_file(path.c_str(), new_tree.get()));
    double switch_us = std::max<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count(), 500);
    std::mt19937 rng(legacy ? 7 : 11);
    std::uniform_real_distribution<double> spread(0.25, 2.0);
    int saw_old = 0, saw_new = 0;
    // The kills follow what they find: a kill that found the old content
    // came too early, so the next ones come later, and the reverse. They so
    // keep landing around the switch however loaded the machine is.
    for (int run = 0; run < 40 || ((saw_old == 0 || saw_new == 0) && run < 400); ++run) {
      ASSERT_TRUE(norva_test::write_file(path, old_text));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (legacy) legacy_save(path, new_text);
        else save_to_local_file(path.c_str(), new_tree.get());
        _exit(0);
      }
      usleep(static_cast<useconds_t>(switch_us * spread(rng)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      repair_all(dir.path());
      std::string now = norva_test::read_file(path);
      ASSERT_TRUE(now == old_text || now == new_text)
          << (legacy ? "legacy" : "current") << " run " << run << ": " << now.size() << " bytes";
      if (now == old_text) {
        ++saw_old;
        switch_us *= 1.3;
      } else {
        ++saw_new;
        switch_us /= 1.3;
      }
      ASSERT_EQ(std::vector<std::string>{"s_g1"}, dir_names(dir.path()));
    }
    // The kills landed on both sides of the switch at least once.
    EXPECT_GT(saw_old, 0) << legacy;
    EXPECT_GT(saw_new, 0) << legacy;
  }
}

}  // namespace
