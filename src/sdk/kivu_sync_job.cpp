// The sync job: download a sync description and apply it to the face library
// through the person callbacks, keeping the group file up to date.
//
// Nothing that grows with the face library is held whole in memory: the
// description is parsed as it downloads and kept in a spool file of the data
// directory (read again for the delete and the add phase, a few items at a
// time); the group file's lists are known through a compact index; the
// changes go to a journal beside the group file, made durable every 1 000
// faces or 10 s, and the new group file is written as a stream from the old
// one and the journal.
#include "kivu_sync_job.h"

#include <dirent.h>
#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "downloader.h"
#include "file_utils.h"
#include "kivu_face_index.h"
#include "kivu_group_journal.h"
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
// The journal is made durable at least this often.
const int kCheckpointFaces = 1000;
const long kCheckpointMs = 10000;
// Bytes of the description shown in the log.
const size_t kLoggedDescription = 512;
// Spool file of the description, in the data directory.
const char kSpoolName[] = ".desc_spool";
const char kJournalPrefix[] = ".jnl_s_";
const char kKeepName[] = ".keep_spool";

long cap_of(int64_t configured, int64_t fallback) {
  int64_t v = configured > 0 ? configured : fallback;
  return v > LONG_MAX ? LONG_MAX : static_cast<long>(v);
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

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

// Makes the journal durable every kCheckpointFaces faces or kCheckpointMs.
class Checkpoints {
 public:
  explicit Checkpoints(kivu::Journal& j) : journal_(j), since_(now_ms()) {}
  // False when the journal can no longer be written.
  bool face_done() {
    if (++faces_ < kCheckpointFaces && now_ms() - since_ < kCheckpointMs) return journal_.ok();
    faces_ = 0;
    since_ = now_ms();
    return journal_.checkpoint();
  }

 private:
  kivu::Journal& journal_;
  int faces_ = 0;
  long since_;
};

void remove_journals(const char* data_path) {
  DIR* dir = ::opendir(data_path);
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(dir)) {
    if (std::strncmp(de->d_name, kJournalPrefix, sizeof kJournalPrefix - 1) == 0) names.push_back(de->d_name);
  }
  ::closedir(dir);
  for (const auto& n : names) ::unlink((std::string(data_path) + "/" + n).c_str());
}

// Saves the changes that earlier jobs recorded but could not save.
void merge_pending_journals(const char* data_path) {
  DIR* dir = ::opendir(data_path);
  if (!dir) return;
  std::vector<std::string> ids;
  while (struct dirent* de = ::readdir(dir)) {
    if (std::strncmp(de->d_name, kJournalPrefix, sizeof kJournalPrefix - 1) == 0) {
      ids.push_back(de->d_name + sizeof kJournalPrefix - 1);
    }
  }
  ::closedir(dir);
  for (const auto& id : ids) {
    std::string path = std::string(data_path) + "/s_" + id;
    if (kivu::merge_journal(path, id) == kivu::Merge::kSaved) {
      MV_LOGI("sync face pic saved the pending changes of group %s\r\n", id.c_str());
      upload_local_file_by_http2(id.c_str(), path.c_str());
    }
  }
}

void clean_all_group_file(const char* data_path) {
  group_table_clear();
  remove_journals(data_path);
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

// The top level of a description as cJSON would see it, taken while it
// downloads.
class DescriptionScan : public kivu::DocWalker {
 public:
  std::string group_id;
  bool has_group_id = false;
  bool clean_all = false, clean_all_group = false;
  bool has_add = false, has_delete = false;
  bool add_is_array = false, delete_is_array = false;
  long add_count = 0, delete_count = 0;

 protected:
  Mode member_mode(const std::string& key) override {
    const char* names[] = {"groupId", "isCleanAll", "isCleanAllGroup", "addFaceInfos", "deleteFaceInfos"};
    for (int i = 0; i < 5; ++i) {
      if (strcasecmp(key.c_str(), names[i]) == 0) {
        if (seen_[i]) return kSkip;
        seen_[i] = true;
        which_ = i;
        return i >= 3 ? kCount : kValue;
      }
    }
    return kSkip;
  }
  void on_member(const std::string&, cJSON* value) override {
    kivu::JsonPtr hold(value);
    if (which_ == 0 && cJSON_IsString(value)) {
      has_group_id = true;
      group_id = value->valuestring;
    }
    // A flag is set when its integer value is 1 (the number 1 or true).
    bool flag = (cJSON_IsNumber(value) || cJSON_IsTrue(value)) && value->valueint == 1;
    if (which_ == 1) clean_all = flag;
    if (which_ == 2) clean_all_group = flag;
  }
  void on_counted(const std::string&, long children, bool is_array) override {
    if (which_ == 3) {
      has_add = true;
      add_count = children;
      add_is_array = is_array;
    } else if (which_ == 4) {
      has_delete = true;
      delete_count = children;
      delete_is_array = is_array;
    }
  }

 private:
  bool seen_[5] = {false, false, false, false, false};
  int which_ = 0;
};

// The description as it arrives: into the spool file and the scan.
struct Spool {
  std::string path;
  FILE* file = nullptr;
  DescriptionScan scan;
  kivu::DocWalker::Status status = kivu::DocWalker::kMore;
  long size = 0;
  bool no_room = false;
  std::string head;  // what the log shows

  explicit Spool(const char* data_path) : path(std::string(data_path) + "/" + kSpoolName) {
    file = std::fopen(path.c_str(), "wb");
  }
  ~Spool() {
    if (file) std::fclose(file);
    ::unlink(path.c_str());
  }
  static int sink(const char* data, long len, void* user) {
    Spool* s = static_cast<Spool*>(user);
    if (std::fwrite(data, 1, static_cast<size_t>(len), s->file) != static_cast<size_t>(len)) {
      s->no_room = true;
      return -1;
    }
    if (s->head.size() < kLoggedDescription) {
      s->head.append(data, std::min(static_cast<size_t>(len), kLoggedDescription - s->head.size()));
    }
    s->size += len;
    if (s->status == kivu::DocWalker::kMore) s->status = s->scan.feed(data, static_cast<size_t>(len));
    return 0;
  }
  bool close() {
    bool ok = std::fflush(file) == 0 && !no_room;
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    if (status == kivu::DocWalker::kMore) status = scan.finish();
    return ok;
  }
};

int prefetch_parallel() {
  int n = g_kivu_mv_config->picture_prefetch;
  if (n <= 0) return kPrefetchDefault;
  return n < kPrefetchMax ? n : kPrefetchMax;
}

struct GroupState {
  std::string id, path, spool;
  kivu::GroupIndex index;
  kivu::Journal journal;
};

// False when a stop was asked (or the journal failed) before every item was
// handled.
bool proc_delete_face(GroupState& g, Progress& progress, Checkpoints& cp) {
  kivu::ListReader items(g.spool, "deleteFaceInfos");
  bool reachable = true;  // items after one without "faceId" match nothing
  bool whole = true;
  while (cJSON* item = items.peek(0)) {
    if (kivu_sync_stop_requested()) {
      whole = false;
      break;
    }
    double f = progress.step();
    const char* md5 = kivu::member_text(item, "faceMd5");
    const char* face_id = kivu::member_text(item, "faceId");
    const cJSON* id_node = cJSON_GetObjectItem(item, "faceId");
    if (!id_node) reachable = false;
    bool stays = true;  // in the list of deleted faces
    const bool recorded = reachable && face_id;
    // Made before the host acts, so that recording it cannot fail after.
    const std::string quoted_id = recorded ? kivu::Journal::quoted(face_id) : std::string();
    if (md5 && face_id) {
      MV_LOGI("delete face in db, schedule: %f%%, faceId = %s, (%d/%d)\n", f * 100.0, face_id,
              progress.done(), progress.total());
      int res = del_face(face_id, g_pell_Corvid_DelPersonDataCallback, g_pell_Corvid_DelPersonDataCallback_usr);
      if (res != 0) {
        // The face is still on the device: keep it in the current list.
        MV_LOGE("failed to del kivu_person_t: %d, faceId: %s \n", res, face_id);
        stays = false;
      }
    }
    if (stays && recorded) {
      g.journal.deleted_text(quoted_id);
      if (g.index.remove_current(face_id)) {
        MV_LOGI("delete face_id %s in local success cache done.\n", face_id);
      }
    }
    items.pop();
    if (!cp.face_done()) {
      whole = false;
      break;
    }
  }
  if (items.no_memory()) throw std::bad_alloc();
  MV_LOGI("delete face in db done.\n");
  return whole;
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

// The add items, a window of them ahead of the one being applied, so that
// pictures can be fetched ahead.
class AddWindow {
 public:
  AddWindow(const std::string& spool, size_t ahead) : items_(spool, "addFaceInfos"), ahead_(ahead) {
    list_.reset(cJSON_CreateArray());
    if (!list_) throw std::bad_alloc();
  }
  cJSON* list() { return list_.get(); }
  // The next item, with `ahead` more after it where the list has them.
  const cJSON* next() {
    // Keeps the item before the current one: the prefetch may look at it.
    while (held_ > 2 && list_->child != current_ && list_->child->next != current_) {
      cJSON_Delete(cJSON_DetachItemViaPointer(list_.get(), list_->child));
      --held_;
    }
    const cJSON* following = current_ ? current_->next : list_->child;
    size_t have = 0;
    for (const cJSON* c = following; c; c = c->next) ++have;
    while (have < ahead_ + 1) {
      cJSON* e = items_.take();
      if (!e) break;
      cJSON_AddItemToArray(list_.get(), e);
      ++held_;
      ++have;
    }
    if (items_.no_memory()) throw std::bad_alloc();
    current_ = current_ ? current_->next : list_->child;
    return current_;
  }

 private:
  kivu::ListReader items_;
  kivu::JsonPtr list_;
  const size_t ahead_;
  cJSON* current_ = nullptr;
  size_t held_ = 0;
};

bool proc_add_face(GroupState& g, Progress& progress, Checkpoints& cp) {
  const size_t current_count = g.index.current_count();
  const int update_mode = g_kivu_mv_config->update_mode;
  // With update_mode 0 a face already added with the same digest is passed.
  auto already_added = [&](const char* face_id, const char* md5) {
    return md5 && current_count >= 1 && update_mode == 0 && g.index.current_has(face_id, md5);
  };
  const int parallel = prefetch_parallel();
  AddWindow window(g.spool, static_cast<size_t>(parallel > 1 ? 2 * parallel : 0));
  const long picture_max = cap_of(g_kivu_mv_config->picture_max, kPictureMaxDefault);
  // Asked ahead of the items, so the current list may still grow before an
  // item is reached: an item named here may then be passed after all.
  kivu::PicturePrefetch prefetch(
      window.list(), parallel,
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

  auto record_failed = [&](const char* face_id, const char* md5, const cJSON* entry) {
    g.journal.failed(entry);
    g.index.add_failed(face_id, md5);
  };
  while (const cJSON* item = window.next()) {
    if (kivu_sync_stop_requested()) return false;
    if (!cp.face_done()) return false;
    prefetch.enter();
    double f = progress.step();
    kivu_person_t person;
    std::memset(&person, 0, sizeof person);
    kivu::JsonPtr entry(cJSON_CreateObject());
    if (!entry) throw std::bad_alloc();

    const char* user_info = kivu::member_text(item, "userInfo");
    const char* face_id = kivu::member_text(item, "faceId");
    const char* client_tag = kivu::member_text(item, "clientTag");
    const cJSON* index = cJSON_GetObjectItem(item, "index");
    // An entry short of a member would record another face.
    auto need = [](const void* added) {
      if (!added) throw std::bad_alloc();
    };
    if (user_info) {
      need(cJSON_AddStringToObject(entry.get(), "userInfo", user_info));
      kivu::copy_cut(person.user_info, sizeof person.user_info, user_info);
    }
    if (face_id) {
      need(cJSON_AddStringToObject(entry.get(), "faceId", face_id));
      kivu::copy_cut(person.face_id, sizeof person.face_id, face_id);
    }
    if (client_tag) need(cJSON_AddStringToObject(entry.get(), "clientTag", client_tag));
    if (cJSON_IsNumber(index)) need(cJSON_AddNumberToObject(entry.get(), "index", index->valueint));
    MV_LOGI("add face to db, schedule: %f%%, faceId = %s, (%d/%d)\r\n", f * 100.0, person.face_id,
            progress.done(), progress.total());

    const char* md5 = kivu::member_text(item, "faceMd5");
    if (md5) {
      need(cJSON_AddStringToObject(entry.get(), "faceMd5", md5));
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
      if (!g.index.failed_has(face_id, md5)) record_failed(face_id, md5, entry.get());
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
    download_chunk_t pic{nullptr, 0};
    kivu::CharPtr pic_hold;
    if (!features_item) {
      const char* url = kivu::member_text(item, "faceUrl");
      if (!url) {
        record_failed(face_id, md5, entry.get());
        continue;
      }
      int got = prefetch.get(url, &pic);
      pic_hold.reset(pic.memory);
      if (got != 0 || pic.size <= 0 || !pic.memory) {
        MV_LOGE("download failed: faceId = %s \r\n", person.face_id);
        record_failed(face_id, md5, entry.get());
        continue;
      }
      // The downloader ends every body with a zero byte after its size.
      person.pic_data = reinterpret_cast<uint8_t*>(pic.memory);
      person.pic_size = static_cast<uint32_t>(pic.size);
    }

    // What the record needs once the host has the face is made before: a
    // lack of memory then cannot lose a face the host applied.
    const std::string entry_text = kivu::Journal::text_of(entry.get());
    const bool was_failed = md5 && g.index.failed_has(face_id, md5);
    const std::string retried = was_failed ? kivu::Journal::retried_text_of(face_id, md5) : std::string();
    g.index.reserve_one();

    kivu_add_person_cb callback = g_pell_Corvid_AddPersonDataCallback;
    int res = add_face(&person, callback, g_pell_Corvid_AddPersonDataCallback_usr);
    // -1 from a host callback counts as added; the same -1 for "no callback
    // registered" must not record a face the device never got.
    const bool added_ok = callback != nullptr && (res == 0 || res == -1);
    if (added_ok) {
      const bool append = md5 && !g.index.current_has(face_id, md5);
      if (append) g.journal.added_text(entry_text);
      if (was_failed) g.journal.retried_text(retried);
      if (append) {
        // A new digest of a face replaces its entry.
        if (face_id) g.index.remove_current_all(face_id);
        g.index.add_current(face_id, md5);
        MV_LOGI("add face to local success cache, face id: %s\r\n", person.face_id);
      } else {
        MV_LOGI("filter this face id: %s, do not update local cache\r\n", person.face_id);
      }
      if (was_failed) {
        MV_LOGI("faceId = %s in list_failed retry download success remove from list_failed.\r\n",
                person.face_id);
        g.index.erase_failed(face_id, md5);
      }
    } else if (!g.index.failed_has(face_id, md5)) {
      g.journal.failed_text(entry_text);
      g.index.add_failed(face_id, md5);
      MV_LOGE("add face failed! errcode {%d}, %s\r\n", res, person.face_id);
    }
  }
  return true;
}

bool write_kept(cJSON* entry, void* user) {
  struct Ctx {
    FILE* keep;
    bool any, stopped, ok;
    int i, count;
  };
  Ctx* c = static_cast<Ctx*>(user);
  const char* face_id = kivu::member_text(entry, "faceId");
  if (face_id) {
    if (!c->stopped && kivu_sync_stop_requested()) c->stopped = true;
    bool deleted = false;
    if (!c->stopped) {
      deleted = del_face(face_id, g_pell_Corvid_DelPersonDataCallback, g_pell_Corvid_DelPersonDataCallback_usr) == 0;
      set_deploy_process(static_cast<float>(static_cast<double>(c->i + 1) / c->count));
    }
    if (!deleted) {
      // Still on the device: stays on record.
      kivu::CharPtr text = kivu::print_json(entry);
      if (!text) throw std::bad_alloc();
      if (c->any) c->ok = c->ok && std::fputc(',', c->keep) != EOF;
      c->ok = c->ok && std::fputs(text.get(), c->keep) != EOF;
      c->any = true;
    }
  }
  ++c->i;
  return true;
}

void clean_one_group(GroupState& g, bool exists) {
  group_table_clear_entry(g.id.c_str());
  ::unlink(kivu::journal_path(g.path).c_str());
  struct Ctx {
    FILE* keep;
    bool any, stopped, ok;
    int i, count;
  } ctx{nullptr, false, false, true, 0, static_cast<int>(g.index.current_count())};
  const std::string keep_path = std::string(g_kivu_mv_config->data_path) + "/" + kKeepName;
  if (exists) {
    ctx.keep = std::fopen(keep_path.c_str(), "wb");
    if (!ctx.keep) {
      MV_LOGE("sync face pic no room to clean group %s\r\n", g.id.c_str());
      return;
    }
    bool walked = kivu::for_each_current(g.path, write_kept, &ctx);
    ctx.ok = std::fclose(ctx.keep) == 0 && ctx.ok && walked;
  }
  int ret;
  if (!ctx.ok) {
    ret = -1;
  } else if (!ctx.any) {
    ret = clean_group_data(g.id.c_str(), g.path.c_str());
  } else {
    MV_LOGI("clean_group_data group_id=%s,group_id_path=%s\r\n", g.id.c_str(), g.path.c_str());
    ret = save_group_file_stream(g.path.c_str(), [&](FILE* out) {
      bool ok = std::fputs("{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[", out) != EOF;
      FILE* in = std::fopen(keep_path.c_str(), "rb");
      if (!in) return false;
      char buf[16384];
      size_t n;
      while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
      std::fclose(in);
      return ok && std::fprintf(out, "],\"groupId\":%s,\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}",
                                kivu::printed_key(g.id).c_str()) > 0;
    });
    MV_LOGI("clean_group_data group_id=%s data file done\r\n", g.id.c_str());
    if (ret == 0) {
      MV_LOGI("clean_group_data upload data file start...\r\n");
      ret = upload_local_file_by_http2(g.id.c_str(), g.path.c_str());
      MV_LOGI("clean_group_data upload data file done\r\n");
    }
  }
  ::unlink(keep_path.c_str());
  if (ret != 0 || ctx.stopped) {
    MV_LOGE("sync face pic clean of group %s not finished\r\n", g.id.c_str());
    if (get_deploy_process() >= 1.0f) {
      set_deploy_process(ctx.count > 1 ? static_cast<float>(ctx.count - 1) / ctx.count : 0.0f);
    }
    return;
  }
  set_deploy_process(1.0f);
  MV_LOGI("清空指定分组本地数据完成\r\n");
}

void sync_one_group(const Spool& spool, const DescriptionScan& d) {
  GroupState g;
  g.id.assign(d.group_id.c_str(), strnlen(d.group_id.c_str(), kGroupIdMax));
  g.spool = spool.path;
  if (!group_id_is_safe(g.id.c_str())) {
    MV_LOGE("sync face pic groupId is not allowed: %s\r\n", g.id.c_str());
    return;
  }
  g.path = std::string(g_kivu_mv_config->data_path) + "/s_" + g.id;
  if (g.path.size() > kGroupPathMax) {
    MV_LOGE("sync face pic groupIdPath too long: %s\r\n", g.path.c_str());
    return;
  }
  MV_LOGI("sync face pic groupId=%s, groupIdPath=%s \r\n", g.id.c_str(), g.path.c_str());
  // A description without its lists says nothing about the group.
  if (!d.has_add || !d.has_delete) {
    MV_LOGE("sync face pic json root format is wrong\r\n");
    return;
  }
  if (::access(kivu::journal_path(g.path).c_str(), F_OK) == 0) {
    MV_LOGE("sync face pic earlier changes of group %s are not saved yet\r\n", g.id.c_str());
    return;
  }

  int64_t size = -1;
  uint64_t digest = 0;
  const bool exists = ::access(g.path.c_str(), F_OK) == 0;
  if (exists) {
    switch (kivu::scan_group_file(g.path, g.index, &size, &digest)) {
      case kivu::Scan::kTree: break;
      case kivu::Scan::kUnreadable:
        MV_LOGE("sync face pic read_file_content error\r\n");
        return;
      case kivu::Scan::kNoMemory:
        MV_LOGE("sync face pic no memory for the group file %s\r\n", g.path.c_str());
        return;
      case kivu::Scan::kMalformed:
        delete_file(g.path.c_str());
        MV_LOGE("sync face pic file root format is wrong\r\n");
        return;
    }
    MV_LOGI("sync face pic read_file_content done file_content_size=%d\r\n", static_cast<int>(size));
  }

  if (d.clean_all) {
    clean_one_group(g, exists);
    return;
  }

  if (!g.journal.open(kivu::journal_path(g.path), size, digest)) {
    MV_LOGE("sync face pic no room to record the sync of group %s\r\n", g.id.c_str());
    ::unlink(kivu::journal_path(g.path).c_str());
    return;
  }
  Checkpoints cp(g.journal);
  const int add_count = static_cast<int>(d.add_count);
  const int del_count = static_cast<int>(d.delete_count);
  Progress progress(add_count + del_count);
  MV_LOGI("sync face pic itemaddedinfos.size=%d,itemdeleteinfos.size=%d,total_task_num=%d \r\n", add_count,
          del_count, progress.total());
  MV_LOGI("sync face pic del starting...\r\n");
  bool whole = true;
  if (del_count >= 1 && d.delete_is_array) whole = proc_delete_face(g, progress, cp);
  MV_LOGI("sync face pic del done...\r\n");
  if (whole) {
    MV_LOGI("sync face pic add starting...\r\n");
    if (add_count >= 1 && d.add_is_array) whole = proc_add_face(g, progress, cp);
    MV_LOGI("sync face pic add done...\r\n");
  }
  if (!g.journal.ok()) MV_LOGE("sync face pic cannot record the sync of group %s\r\n", g.id.c_str());
  if (!whole) MV_LOGW("sync face pic stopped after %d of %d items\r\n", progress.done(), progress.total());
  g.journal.close();
  MV_LOGI("sync face pic group state: %ld bytes for %ld faces\r\n", static_cast<long>(g.index.bytes()),
          static_cast<long>(g.index.current_count()));
  bool recorded = kivu::merge_journal(g.path, g.id) == kivu::Merge::kSaved;
  if (!recorded) {
    MV_LOGE("sync face pic group file not saved, kept for the next job: %s\r\n", g.path.c_str());
  } else {
    MV_LOGI("sync face pic uploading done... (%d/%d)\r\n", progress.total(), progress.total());
    MV_LOGI("sync face data file uploading start...\r\n");
    recorded = upload_local_file_by_http2(g.id.c_str(), g.path.c_str()) == 0;
    MV_LOGI("sync face data file done\r\n");
    if (!recorded) MV_LOGE("sync face pic group file not uploaded: %s\r\n", g.path.c_str());
  }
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
  merge_pending_journals(g_kivu_mv_config->data_path);

  const long description_max = cap_of(g_kivu_mv_config->sync_description_max, kDescriptionMaxDefault);
  Spool spool(g_kivu_mv_config->data_path);
  if (!spool.file) {
    MV_LOGE("sync face pic no room for the description in %s\r\n", g_kivu_mv_config->data_path);
    return;
  }
  int too_big = 0;
  int ret;
  {
    http_conn_t conn;
    http_init(&conn, 1);
    ret = http_download_stream(&conn, url.c_str(), description_max, Spool::sink, &spool, &too_big);
    http_close(&conn);
  }
  const bool spooled = spool.close();
  if (ret != 0 || !spooled) {
    if (spool.no_room || !spooled) {
      MV_LOGE("sync face pic no room for the description in %s\r\n", g_kivu_mv_config->data_path);
    }
    if (too_big) MV_LOGE("sync face pic description beyond the limit of %ld bytes\r\n", description_max);
    MV_LOGE("sync face pic http_download face_pic_url err return -1\r\n");
    return;
  }
  if (spool.size <= 0) {
    MV_LOGE("sync face pic http_download chunk.size=0 or chunk.memory is null\r\n");
    return;
  }
  MV_LOGI("sync face pic download done. file_size: %d file_buff %s\r\n", static_cast<int>(spool.size),
          spool.head.c_str());
  if (spool.status == kivu::DocWalker::kNoMemory) {
    MV_LOGE("sync face pic no memory for the description\r\n");
    return;
  }
  if (spool.status != kivu::DocWalker::kDone) {
    MV_LOGE("sync face pic cJSON_Parse jsonroot is NULL\r\n");
    return;
  }
  const DescriptionScan& d = spool.scan;
  if (d.clean_all_group) {
    clean_all_group_file(g_kivu_mv_config->data_path);
    MV_LOGI("清空所有分组本地数据完成\r\n");
    return;
  }
  if (!d.has_group_id) {
    MV_LOGE("sync face pic jsonroot format error: cannot find groupId\r\n");
    return;
  }
  sync_one_group(spool, d);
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
