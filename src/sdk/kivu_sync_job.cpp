// The sync job: download a sync description and apply it to the face library
// through the person callbacks, keeping the group file up to date.
#include "kivu_sync_job.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader.h"
#include "file_utils.h"
#include "kivu_group_store.h"
#include "kivu_sdk_util.h"

namespace {

// Longest group id taken from a description, and of a group file path.
const size_t kGroupIdMax = 64;
const size_t kGroupPathMax = 255;

struct Download {
  download_chunk_t chunk{};
  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() { free(chunk.memory); }
  bool fetch(const char* url) { return http_download(url, &chunk) == 0; }
};

// Multiset of ("faceId", "faceMd5") pairs of a group file list, kept next to
// the list so that membership tests do not walk it.
class FaceIndex {
 public:
  explicit FaceIndex(const cJSON* list) {
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) add(entry);
  }
  bool contains(const char* id, const char* md5) const {
    return id && md5 && counts_.count(key(id, md5)) != 0;
  }
  void add(const cJSON* entry) {
    const char* id = kivu::member_text(entry, "faceId");
    const char* md5 = kivu::member_text(entry, "faceMd5");
    if (id && md5) ++counts_[key(id, md5)];
  }
  void erase_all(const char* id, const char* md5) { counts_.erase(key(id, md5)); }

 private:
  static std::string key(const char* id, const char* md5) {
    std::string k(id);
    k.push_back('\0');
    k.append(md5);
    return k;
  }
  std::unordered_map<std::string, int> counts_;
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

void clean_one_group(const char* group_id, const char* group_path, cJSON* current) {
  group_table_clear_entry(group_id);
  int count = cJSON_GetArraySize(current);
  int i = 0;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, current) {
    const char* face_id = kivu::member_text(entry, "faceId");
    if (face_id) {
      del_face(face_id, g_pell_Corvid_DelPersonDataCallback, g_pell_Corvid_DelPersonDataCallback_usr);
      set_deploy_process(static_cast<float>(static_cast<double>(i + 1) / count));
    }
    ++i;
  }
  clean_group_data(group_id, group_path);
  set_deploy_process(1.0f);
  MV_LOGI("清空指定分组本地数据完成\r\n");
}

void proc_delete_face(cJSON* deleted, cJSON* current, Progress& progress) {
  if (cJSON_GetArraySize(deleted) < 1 || !cJSON_IsArray(deleted)) return;
  cJSON* item = deleted->child;
  while (item) {
    cJSON* next = item->next;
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

void proc_add_face(cJSON* added, cJSON* current, cJSON* failed, Progress& progress) {
  if (cJSON_GetArraySize(added) < 1 || !cJSON_IsArray(added)) return;
  const int current_count = cJSON_GetArraySize(current);
  FaceIndex current_index(current);
  FaceIndex failed_index(failed);
  const int update_mode = g_kivu_mv_config->update_mode;

  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, added) {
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
      if (current_count >= 1 && update_mode == 0 && current_index.contains(face_id, md5)) {
        MV_LOGW("pass this face, update_mode is 0 and this one is already in succeed list: faceId = %s\r\n",
                person.face_id);
        continue;
      }
    }

    const cJSON* features_item = cJSON_GetObjectItem(item, "features");
    Features features(features_item);
    if (features_item) {
      person.features = features.ptrs.data();
      person.feature_num = static_cast<int32_t>(features.ptrs.size());
    }
    person.valid = 1;

    // Held until the callback has returned; one picture at a time.
    Download pic;
    if (!features_item) {
      const char* url = kivu::member_text(item, "faceUrl");
      if (!url) {
        failed_index.add(entry.get());
        cJSON_AddItemToArray(failed, entry.release());
        continue;
      }
      if (!pic.fetch(url) || pic.chunk.size <= 0 || !pic.chunk.memory) {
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
        current_index.add(entry.get());
        cJSON_AddItemToArray(current, entry.release());
        MV_LOGI("add face to local success cache, face id: %s\r\n", person.face_id);
      } else {
        MV_LOGI("filter this face id: %s, do not update local cache\r\n", person.face_id);
      }
      if (md5 && failed_index.contains(face_id, md5)) {
        MV_LOGI("faceId = %s in list_failed retry download success remove from list_failed.\r\n",
                person.face_id);
        delete_item_in_list(failed, face_id, md5);
        failed_index.erase_all(face_id, md5);
      }
    } else if (!failed_index.contains(face_id, md5)) {
      failed_index.add(entry.get());
      cJSON_AddItemToArray(failed, entry.release());
      MV_LOGE("add face failed! errcode {%d}, %s\r\n", res, person.face_id);
    }
  }
}

// Reads the group file, or makes a new tree when there is none. NULL with
// `unreadable` set when the file exists but yields nothing.
cJSON* load_group_tree(const char* group_id, const char* group_path, bool& unreadable) {
  unreadable = false;
  if (::access(group_path, F_OK) != 0) return Create_emptyJson(group_id);
  uint32_t size = 0;
  kivu::CharPtr content(read_file_content(group_path, &size, "r"));
  if (!content) {
    MV_LOGE("sync face pic read_file_content error\r\n");
    unreadable = true;
    return nullptr;
  }
  MV_LOGI("sync face pic read_file_content done file_content_size=%d\r\n", static_cast<int>(size));
  return cJSON_ParseWithLength(content.get(), size);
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

  bool unreadable = false;
  kivu::JsonPtr local(load_group_tree(group_id.c_str(), group_path.c_str(), unreadable));
  if (unreadable) return;

  cJSON* added = cJSON_GetObjectItem(sync, "addFaceInfos");
  cJSON* deleted = cJSON_GetObjectItem(sync, "deleteFaceInfos");
  cJSON* current = local ? cJSON_GetObjectItem(local.get(), "currentFaceInfos") : nullptr;
  cJSON* failed = local ? cJSON_GetObjectItem(local.get(), "failedFaceInfos") : nullptr;
  const char* problem = nullptr;
  if (!local) problem = "sync face pic file root format is wrong\r\n";
  else if (!added || !deleted) problem = "sync face pic json root format is wrong\r\n";
  else if (!current || !failed) problem = "sync face pic file root format is wrong\r\n";
  if (problem) {
    delete_file(group_path.c_str());
    MV_LOGE("%s", problem);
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
  proc_delete_face(deleted, current, progress);
  MV_LOGI("sync face pic del done...\r\n");
  MV_LOGI("sync face pic add starting...\r\n");
  proc_add_face(added, current, failed, progress);
  MV_LOGI("sync face pic add done...\r\n");
  save_to_local_file(group_path.c_str(), local.get());
  MV_LOGI("sync face pic uploading done... (%d/%d)\r\n", progress.total(), progress.total());
  set_deploy_process(1.0f);
  MV_LOGI("sync face data file uploading start...\r\n");
  upload_local_file_by_http2(group_id.c_str(), group_path.c_str());
  MV_LOGI("sync face data file done\r\n");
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

  kivu::JsonPtr sync;
  {
    Download desc;
    if (!desc.fetch(url.c_str())) {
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
  run_sync_job(kivu::CharPtr(static_cast<char*>(params_copy)));
  // Every way out of the job ends here, after its trees were released.
  quit_sync(nullptr, nullptr);
  return nullptr;
}
