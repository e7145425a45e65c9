// The sync job: download a sync description and apply it to the face library
// through the person callbacks, keeping the group file up to date.
#include "kivu_sync_job.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader.h"
#include "file_utils.h"
#include "kivu_group_store.h"
#include "kivu_json_stream.h"
#include "kivu_picture_prefetch.h"
#include "kivu_sdk_util.h"
#include "kivu_sync_control.h"

namespace {

// Longest group id taken from a description, and of a group file path.
const size_t kGroupIdMax = 64;
const size_t kGroupPathMax = 255;
// Pictures downloaded at once when the configuration leaves it open, and at most.
const int kPrefetchDefault = 4;
const int kPrefetchMax = 32;
// Size caps when the configuration leaves them at 0.
const int64_t kDescriptionMaxDefault = 512LL * 1024 * 1024;
const int64_t kPictureMaxDefault = 16LL * 1024 * 1024;

long cap_of(int64_t configured, int64_t fallback) {
  int64_t v = configured > 0 ? configured : fallback;
  return v > LONG_MAX ? LONG_MAX : static_cast<long>(v);
}

struct Download {
  download_chunk_t chunk{};
  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() { free(chunk.memory); }
  bool too_big = false;
  bool fetch(const char* url, long max) {
    http_conn_t conn;
    http_init(&conn, 1);
    int big = 0;
    int ret = http_download_max_on(&conn, url, max, &chunk, &big);
    http_close(&conn);
    too_big = big != 0;
    return ret == 0;
  }
};

// The entries of a group file list by ("faceId", "faceMd5") and by "faceId",
// kept next to the list so that look-ups and removals do not walk it.
class FaceIndex {
 public:
  explicit FaceIndex(cJSON* list) : list_(list) {
    cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) add(entry);
  }
  bool contains(const char* id, const char* md5) const {
    return id && md5 && pairs_.count(key(id, md5)) != 0;
  }
  void add(cJSON* entry) {
    const char* id = kivu::member_text(entry, "faceId");
    const char* md5 = kivu::member_text(entry, "faceMd5");
    if (id && md5) pairs_[key(id, md5)].push_back(entry);
    if (id) ids_[id].push_back(entry);
  }
  // Takes every entry with this id and digest out of the list.
  void remove_all(const char* id, const char* md5) {
    auto it = pairs_.find(key(id, md5));
    if (it == pairs_.end()) return;
    std::vector<cJSON*> gone = std::move(it->second);
    pairs_.erase(it);
    for (cJSON* e : gone) drop(id, e);
  }
  // Takes every entry of this id whose digest differs out of the list.
  void remove_other_digests(const char* id, const char* md5) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    std::vector<cJSON*> others;
    for (cJSON* e : it->second) {
      const char* m = kivu::member_text(e, "faceMd5");
      if (!m || std::strcmp(m, md5) != 0) others.push_back(e);
    }
    for (cJSON* e : others) {
      const char* m = kivu::member_text(e, "faceMd5");
      if (m) {
        auto p = pairs_.find(key(id, m));
        if (p != pairs_.end()) {
          auto& v = p->second;
          v.erase(std::remove(v.begin(), v.end(), e), v.end());
          if (v.empty()) pairs_.erase(p);
        }
      }
      drop(id, e);
    }
  }

 private:
  void drop(const char* id, cJSON* e) {
    auto it = ids_.find(id);
    if (it != ids_.end()) {
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), e), v.end());
      if (v.empty()) ids_.erase(it);
    }
    cJSON_Delete(cJSON_DetachItemViaPointer(list_, e));
  }
  static std::string key(const char* id, const char* md5) {
    std::string k(id);
    k.push_back('\0');
    k.append(md5);
    return k;
  }
  cJSON* list_;
  std::unordered_map<std::string, std::vector<cJSON*>> pairs_;
  std::unordered_map<std::string, std::vector<cJSON*>> ids_;
};

class Progress {
 public:
  explicit Progress(int total) : total_(total) {}
  double step() {
    ++done_;
    double f = total_ > 0 ? static_cast<double>(done_) / total_ : 1.0;
    set_deploy_process(static_cast<float>(f));
    return f;
  }
  int done() const { return done_; }
  int total() const { return total_; }
  // A job that could not record its outcome does not look finished: the
  // progress of its last step comes back below 1.
  void failed_ending() const {
    if (done_ < total_) return;
    set_deploy_process(total_ > 1 ? static_cast<float>(static_cast<double>(total_ - 1) / total_) : 0.0f);
  }

 private:
  int total_;
  int done_ = 0;
};

void clean_all_group_file(const char* data_path) {
  group_table_clear();
  del_all(g_pell_Corvid_DelAllDataCallback, g_pell_Corvid_DelAllDataCallback_usr);
  DIR* dir = ::opendir(data_path);
  if (!dir) {
    MV_LOGE("clean_all_group_file open dir failed\r\n");
    return;
  }
  std::vector<std::pair<std::string, int>> names;
  while (struct dirent* de = ::readdir(dir)) names.emplace_back(de->d_name, de->d_type);
  ::closedir(dir);
  int n = 0;
  for (const auto& e : names) {
    MV_LOGI("clean_all_group_file filename%d = %s, filetype = %d\r\n", n, e.first.c_str(), e.second);
    std::string path = std::string(data_path) + "/" + e.first;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Backups of interrupted saves ("s_<id>.bak") are not groups of their
    // own; "s_g3.bakery" is.
    const bool backup = e.first.size() >= 4 && e.first.compare(e.first.size() - 4, 4, ".bak") == 0;
    if (e.first.compare(0, 2, "s_") != 0 || backup) {
      MV_LOGI("clean_all_group_file skip none diff file group_path=%s\r\n", path.c_str());
      continue;
    }
    std::string group_id = e.first.substr(2, 63);
    clean_group_data(group_id.c_str(), path.c_str());
    ++n;
  }
}

// Saves and uploads a group tree as the clean of a group does; 0 or -1.
int save_cleaned_group(const char* group_id, const char* group_path, const cJSON* tree) {
  MV_LOGI("clean_group_data group_id=%s,group_id_path=%s\r\n", group_id, group_path);
  const bool saved = save_to_local_file(group_path, tree) == 0;
  MV_LOGI("clean_group_data group_id=%s data file done\r\n", group_id);
  if (!saved) return -1;
  MV_LOGI("clean_group_data upload data file start...\r\n");
  const bool uploaded = upload_local_file_by_http2(group_id, group_path) == 0;
  MV_LOGI("clean_group_data upload data file done\r\n");
  return uploaded ? 0 : -1;
}

void clean_one_group(const char* group_id, const char* group_path, cJSON* current) {
  group_table_clear_entry(group_id);
  int count = cJSON_GetArraySize(current);
  int i = 0;
  // Faces the device kept because their delete failed stay on record.
  kivu::JsonPtr kept(cJSON_CreateArray());
  if (!kept) throw std::bad_alloc();
  bool stopped = false;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, current) {
    const char* face_id = kivu::member_text(entry, "faceId");
    if (face_id) {
      if (!stopped && kivu_sync_stop_requested()) stopped = true;
      bool deleted = false;
      if (!stopped) {
        deleted = del_face(face_id, g_pell_Corvid_DelPersonDataCallback,
                           g_pell_Corvid_DelPersonDataCallback_usr) == 0;
        set_deploy_process(static_cast<float>(static_cast<double>(i + 1) / count));
      }
      if (!deleted) {
        cJSON* copy = cJSON_Duplicate(entry, 1);
        if (!copy) throw std::bad_alloc();
        cJSON_AddItemToArray(kept.get(), copy);
      }
    }
    ++i;
  }
  int ret;
  if (!kept->child) {
    ret = clean_group_data(group_id, group_path);
  } else {
    kivu::JsonPtr tree(Create_emptyJson(group_id));
    if (!tree) throw std::bad_alloc();
    cJSON_ReplaceItemInObject(tree.get(), "currentFaceInfos", kept.release());
    ret = save_cleaned_group(group_id, group_path, tree.get());
  }
  if (ret != 0 || stopped) {
    MV_LOGE("sync face pic clean of group %s not finished\r\n", group_id);
    if (get_deploy_process() >= 1.0f) set_deploy_process(count > 1 ? static_cast<float>(count - 1) / count : 0.0f);
    return;
  }
  set_deploy_process(1.0f);
  MV_LOGI("清空指定分组本地数据完成\r\n");
}

// False when a stop was asked before every item was handled.
bool proc_delete_face(cJSON* deleted, cJSON* current, Progress& progress) {
  if (cJSON_GetArraySize(deleted) < 1 || !cJSON_IsArray(deleted)) return true;
  bool stopped = false;
  cJSON* item = deleted->child;
  while (item) {
    cJSON* next = item->next;
    if (kivu_sync_stop_requested()) {
      // Faces not reached were not deleted: they stay current.
      while (item) {
        next = item->next;
        cJSON_Delete(cJSON_DetachItemViaPointer(deleted, item));
        item = next;
      }
      stopped = true;
      break;
    }
    double f = progress.step();
    const char* md5 = kivu::member_text(item, "faceMd5");
    const char* face_id = kivu::member_text(item, "faceId");
    if (md5 && face_id) {
      MV_LOGI("delete face in db, schedule: %f%%, faceId = %s, (%d/%d)\n", f * 100.0, face_id,
              progress.done(), progress.total());
      int res = del_face(face_id, g_pell_Corvid_DelPersonDataCallback,
                         g_pell_Corvid_DelPersonDataCallback_usr);
      if (res != 0) {
        // The face is still on the device: keep it in the current list.
        MV_LOGE("failed to del kivu_person_t: %d, faceId: %s \n", res, face_id);
        cJSON_Delete(cJSON_DetachItemViaPointer(deleted, item));
      }
    }
    item = next;
  }
  MV_LOGI("delete face in db done.\n");
  remove_deleted_from_current(current, deleted);
  return !stopped;
}

struct Features {
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
  explicit Features(const cJSON* array) {
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, array) {
      if (cJSON_IsString(f)) texts.emplace_back(f->valuestring);
    }
    for (auto& t : texts) ptrs.push_back(&t[0]);
  }
};

int prefetch_parallel() {
  int n = g_kivu_mv_config->picture_prefetch;
  if (n <= 0) return kPrefetchDefault;
  return n < kPrefetchMax ? n : kPrefetchMax;
}

// False when a stop was asked before every item was handled.
bool proc_add_face(cJSON* added, cJSON* current, cJSON* failed, Progress& progress) {
  if (cJSON_GetArraySize(added) < 1 || !cJSON_IsArray(added)) return true;
  const int current_count = cJSON_GetArraySize(current);
  FaceIndex current_index(current);
  FaceIndex failed_index(failed);
  const int update_mode = g_kivu_mv_config->update_mode;
  // With update_mode 0 a face already added with the same digest is passed.
  auto already_added = [&](const char* face_id, const char* md5) {
    return md5 && current_count >= 1 && update_mode == 0 && current_index.contains(face_id, md5);
  };
  // Asked ahead of the items, so the current list may still grow before an
  // item is reached: an item named here may then be passed after all, never
  // the reverse (the list only grows in this phase).
  const long picture_max = cap_of(g_kivu_mv_config->picture_max, kPictureMaxDefault);
  kivu::PicturePrefetch prefetch(
      added, prefetch_parallel(),
      [&](const cJSON* it) -> const char* {
        if (cJSON_GetObjectItem(it, "features") ||
            already_added(kivu::member_text(it, "faceId"), kivu::member_text(it, "faceMd5"))) {
          return nullptr;
        }
        return kivu::member_text(it, "faceUrl");
      },
      [picture_max](http_conn_t* conn, const char* url, download_chunk_t* chunk) {
        return http_download_max_on(conn, url, picture_max, chunk, nullptr);
      });

  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, added) {
    if (kivu_sync_stop_requested()) return false;
    prefetch.enter();
    double f = progress.step();
    kivu_person_t person;
    std::memset(&person, 0, sizeof person);
    kivu::JsonPtr entry(cJSON_CreateObject());
    if (!entry) continue;

    const char* user_info = kivu::member_text(item, "userInfo");
    const char* face_id = kivu::member_text(item, "faceId");
    const char* client_tag = kivu::member_text(item, "clientTag");
    const cJSON* index = cJSON_GetObjectItem(item, "index");
    if (user_info) {
      cJSON_AddStringToObject(entry.get(), "userInfo", user_info);
      kivu::copy_cut(person.user_info, sizeof person.user_info, user_info);
    }
    if (face_id) {
      cJSON_AddStringToObject(entry.get(), "faceId", face_id);
      kivu::copy_cut(person.face_id, sizeof person.face_id, face_id);
    }
    if (client_tag) cJSON_AddStringToObject(entry.get(), "clientTag", client_tag);
    if (cJSON_IsNumber(index)) cJSON_AddNumberToObject(entry.get(), "index", index->valueint);
    MV_LOGI("add face to db, schedule: %f%%, faceId = %s, (%d/%d)\r\n", f * 100.0, person.face_id,
            progress.done(), progress.total());

    const char* md5 = kivu::member_text(item, "faceMd5");
    if (md5) {
      cJSON_AddStringToObject(entry.get(), "faceMd5", md5);
      if (already_added(face_id, md5)) {
        MV_LOGW("pass this face, update_mode is 0 and this one is already in succeed list: faceId = %s\r\n",
                person.face_id);
        continue;
      }
    }

    if (face_id && std::strlen(face_id) >= sizeof person.face_id) {
      // A cut id would name another face on the device.
      MV_LOGW("refuse this face, its id does not fit %d bytes: faceId = %s\r\n",
              static_cast<int>(sizeof person.face_id - 1), face_id);
      if (!failed_index.contains(face_id, md5)) {
        failed_index.add(entry.get());
        cJSON_AddItemToArray(failed, entry.release());
      }
      continue;
    }

    const cJSON* features_item = cJSON_GetObjectItem(item, "features");
    Features features(features_item);
    if (features_item) {
      person.features = features.ptrs.data();
      person.feature_num = static_cast<int32_t>(features.ptrs.size());
    }
    person.valid = 1;

    // Held until the callback has returned.
    Download pic;
    if (!features_item) {
      const char* url = kivu::member_text(item, "faceUrl");
      if (!url) {
        failed_index.add(entry.get());
        cJSON_AddItemToArray(failed, entry.release());
        continue;
      }
      if (prefetch.get(url, &pic.chunk) != 0 || pic.chunk.size <= 0 || !pic.chunk.memory) {
        MV_LOGE("download failed: faceId = %s \r\n", person.face_id);
        failed_index.add(entry.get());
        cJSON_AddItemToArray(failed, entry.release());
        continue;
      }
      // The downloader ends every body with a zero byte after its size.
      person.pic_data = reinterpret_cast<uint8_t*>(pic.chunk.memory);
      person.pic_size = static_cast<uint32_t>(pic.chunk.size);
    }

    kivu_add_person_cb callback = g_pell_Corvid_AddPersonDataCallback;
    int res = add_face(&person, callback, g_pell_Corvid_AddPersonDataCallback_usr);
    // -1 from a host callback counts as added; the same -1 for "no callback
    // registered" must not record a face the device never got.
    const bool added_ok = callback != nullptr && (res == 0 || res == -1);
    if (added_ok) {
      if (md5 && !current_index.contains(face_id, md5)) {
        // A new digest of a face replaces its entry.
        if (face_id) current_index.remove_other_digests(face_id, md5);
        current_index.add(entry.get());
        cJSON_AddItemToArray(current, entry.release());
        MV_LOGI("add face to local success cache, face id: %s\r\n", person.face_id);
      } else {
        MV_LOGI("filter this face id: %s, do not update local cache\r\n", person.face_id);
      }
      if (md5 && failed_index.contains(face_id, md5)) {
        MV_LOGI("faceId = %s in list_failed retry download success remove from list_failed.\r\n",
                person.face_id);
        failed_index.remove_all(face_id, md5);
      }
    } else if (!failed_index.contains(face_id, md5)) {
      failed_index.add(entry.get());
      cJSON_AddItemToArray(failed, entry.release());
      MV_LOGE("add face failed! errcode {%d}, %s\r\n", res, person.face_id);
    }
  }
  return true;
}

// Group trees whose save failed, by group file path: what the host already
// applied, saved again at the start of the next job. Sync thread only.
std::unordered_map<std::string, kivu::JsonPtr>& unsaved_groups() {
  static std::unordered_map<std::string, kivu::JsonPtr> trees;
  return trees;
}

void save_unsaved_groups() {
  auto& trees = unsaved_groups();
  for (auto it = trees.begin(); it != trees.end();) {
    if (save_to_local_file(it->first.c_str(), it->second.get()) == 0) {
      MV_LOGI("sync face pic saved the pending group file %s\r\n", it->first.c_str());
      it = trees.erase(it);
    } else {
      ++it;
    }
  }
}

enum class Load { kTree, kUnreadable, kNoMemory, kMalformed };

// Reads the group file, or makes a new tree when there is none. A file
// that parses only with more memory than there is, is not corrupt.
Load load_group_tree(const char* group_id, const char* group_path, kivu::JsonPtr& tree) {
  auto pending = unsaved_groups().find(group_path);
  if (pending != unsaved_groups().end()) {
    tree = std::move(pending->second);
    unsaved_groups().erase(pending);
    return Load::kTree;
  }
  if (::access(group_path, F_OK) != 0) {
    tree.reset(Create_emptyJson(group_id));
    return tree ? Load::kTree : Load::kNoMemory;
  }
  uint32_t size = 0;
  kivu::CharPtr content(read_file_content(group_path, &size, "r"));
  if (!content) {
    MV_LOGE("sync face pic read_file_content error\r\n");
    return Load::kUnreadable;
  }
  MV_LOGI("sync face pic read_file_content done file_content_size=%d\r\n", static_cast<int>(size));
  tree.reset(cJSON_ParseWithLength(content.get(), size));
  if (tree) return Load::kTree;
  return kivu::json_well_formed(content.get(), size) ? Load::kNoMemory : Load::kMalformed;
}

// Saves and uploads the group file at the end of a job; false when either
// failed. A tree that could not be saved is kept for the next job.
bool record_outcome(const std::string& group_id, const std::string& group_path, kivu::JsonPtr local,
                    const Progress& progress) {
  if (save_to_local_file(group_path.c_str(), local.get()) != 0) {
    MV_LOGE("sync face pic group file not saved, kept for the next job: %s\r\n", group_path.c_str());
    unsaved_groups()[group_path] = std::move(local);
    return false;
  }
  local.reset();
  MV_LOGI("sync face pic uploading done... (%d/%d)\r\n", progress.total(), progress.total());
  MV_LOGI("sync face data file uploading start...\r\n");
  const bool uploaded = upload_local_file_by_http2(group_id.c_str(), group_path.c_str()) == 0;
  MV_LOGI("sync face data file done\r\n");
  if (!uploaded) MV_LOGE("sync face pic group file not uploaded: %s\r\n", group_path.c_str());
  return uploaded;
}

void sync_one_group(cJSON* sync, const char* group_id_text) {
  std::string group_id(group_id_text, strnlen(group_id_text, kGroupIdMax));
  if (!group_id_is_safe(group_id.c_str())) {
    MV_LOGE("sync face pic groupId is not allowed: %s\r\n", group_id.c_str());
    return;
  }
  std::string group_path = std::string(g_kivu_mv_config->data_path) + "/s_" + group_id;
  if (group_path.size() > kGroupPathMax) {
    MV_LOGE("sync face pic groupIdPath too long: %s\r\n", group_path.c_str());
    return;
  }
  MV_LOGI("sync face pic groupId=%s, groupIdPath=%s \r\n", group_id.c_str(), group_path.c_str());

  cJSON* added = cJSON_GetObjectItem(sync, "addFaceInfos");
  cJSON* deleted = cJSON_GetObjectItem(sync, "deleteFaceInfos");
  // A description without its lists says nothing about the group.
  if (!added || !deleted) {
    MV_LOGE("sync face pic json root format is wrong\r\n");
    return;
  }

  kivu::JsonPtr local;
  switch (load_group_tree(group_id.c_str(), group_path.c_str(), local)) {
    case Load::kTree: break;
    case Load::kUnreadable: return;
    case Load::kNoMemory:
      MV_LOGE("sync face pic no memory for the group file %s\r\n", group_path.c_str());
      return;
    case Load::kMalformed:
      delete_file(group_path.c_str());
      MV_LOGE("sync face pic file root format is wrong\r\n");
      return;
  }
  cJSON* current = cJSON_GetObjectItem(local.get(), "currentFaceInfos");
  cJSON* failed = cJSON_GetObjectItem(local.get(), "failedFaceInfos");
  if (!current || !failed) {
    delete_file(group_path.c_str());
    MV_LOGE("sync face pic file root format is wrong\r\n");
    return;
  }

  if (kivu::member_flag(sync, "isCleanAll")) {
    clean_one_group(group_id.c_str(), group_path.c_str(), current);
    return;
  }

  int add_count = cJSON_GetArraySize(added);
  int del_count = cJSON_GetArraySize(deleted);
  Progress progress(add_count + del_count);
  MV_LOGI("sync face pic itemaddedinfos.size=%d,itemdeleteinfos.size=%d,total_task_num=%d \r\n", add_count,
          del_count, progress.total());
  MV_LOGI("sync face pic del starting...\r\n");
  bool whole = proc_delete_face(deleted, current, progress);
  MV_LOGI("sync face pic del done...\r\n");
  if (whole) {
    MV_LOGI("sync face pic add starting...\r\n");
    whole = proc_add_face(added, current, failed, progress);
    MV_LOGI("sync face pic add done...\r\n");
  }
  if (!whole) MV_LOGW("sync face pic stopped after %d of %d items\r\n", progress.done(), progress.total());
  const bool recorded = record_outcome(group_id, group_path, std::move(local), progress);
  if (recorded && whole) {
    set_deploy_process(1.0f);
  } else {
    progress.failed_ending();
  }
}

// Download address of the request, or "" when it has none.
std::string request_url(const char* params) {
  kivu::JsonPtr request(cJSON_Parse(params));
  if (!request) {
    MV_LOGE("sync face pic cjson error root is NULL\r\n");
    return std::string();
  }
  const cJSON* node = cJSON_GetObjectItemCaseSensitive(request.get(), "FacePicFeaturesURL");
  if (!cJSON_IsString(node)) node = cJSON_GetObjectItemCaseSensitive(request.get(), "FacePicURL");
  if (!cJSON_IsString(node) || !node->valuestring[0]) {
    MV_LOGE("sync face pic cjson error node_url is NULL or valuestring is NULL\r\n");
    return std::string();
  }
  return node->valuestring;
}

void run_sync_job(kivu::CharPtr params) {
  set_deploy_process(0.0f);
  if (!g_kivu_mv_config || !g_kivu_mv_config->data_path) return;
  std::string url = request_url(params.get());
  params.reset();
  if (url.empty()) return;
  MV_LOGI("sync face pic topic is %s\r\n", url.c_str());
  MV_LOGI("sync face pic downloading...\r\n");

  save_unsaved_groups();
  const long description_max = cap_of(g_kivu_mv_config->sync_description_max, kDescriptionMaxDefault);
  kivu::JsonPtr sync;
  {
    Download desc;
    if (!desc.fetch(url.c_str(), description_max)) {
      if (desc.too_big) {
        MV_LOGE("sync face pic description beyond the limit of %ld bytes\r\n", description_max);
      }
      MV_LOGE("sync face pic http_download face_pic_url err return -1\r\n");
      return;
    }
    if (desc.chunk.size <= 0 || !desc.chunk.memory) {
      MV_LOGE("sync face pic http_download chunk.size=0 or chunk.memory is null\r\n");
      return;
    }
    MV_LOGI("sync face pic download done. file_size: %d file_buff %.*s\r\n", desc.chunk.size,
            desc.chunk.size, static_cast<const char*>(desc.chunk.memory));
    sync.reset(cJSON_ParseWithLength(static_cast<const char*>(desc.chunk.memory),
                                     static_cast<size_t>(desc.chunk.size)));
    if (!sync && kivu::json_well_formed(desc.chunk.memory, static_cast<size_t>(desc.chunk.size))) {
      MV_LOGE("sync face pic no memory for the description\r\n");
      return;
    }
  }
  if (!sync) {
    MV_LOGE("sync face pic cJSON_Parse jsonroot is NULL\r\n");
    return;
  }
  if (kivu::member_flag(sync.get(), "isCleanAllGroup")) {
    clean_all_group_file(g_kivu_mv_config->data_path);
    MV_LOGI("清空所有分组本地数据完成\r\n");
    return;
  }
  const char* group_id = kivu::member_text(sync.get(), "groupId");
  if (!group_id) {
    MV_LOGE("sync face pic jsonroot format error: cannot find groupId\r\n");
    return;
  }
  sync_one_group(sync.get(), group_id);
}

}  // namespace

void* proc_sync_face_data(void* params_copy) {
  kivu::CharPtr params(static_cast<char*>(params_copy));
  try {
    run_sync_job(std::move(params));
  } catch (const std::bad_alloc&) {
    MV_LOGE("sync face pic out of memory, job ended\r\n");
  }
  // The job's peak goes back to the system rather than staying in this
  // thread's arena.
  malloc_trim(0);
  // Every way out of the job ends here, after its trees were released.
  quit_sync(nullptr, nullptr);
  return nullptr;
}
