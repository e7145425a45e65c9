// Group sync-state files: format, crash-safe save, repair of interrupted saves.
#include "kivu_group_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "file_utils.h"
#include "kivu_mv_types.h"
#include "kivu_sdk_util.h"
#include "norvasdk_http2.h"

namespace {

// Prefix of the temporary file of a save in progress; group files always
// begin with "s_", so no group file can be mistaken for one.
const char kTempPrefix[] = ".tmp_";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// For example, "/data/s_1" gives "/data", "/s_1" gives "/", and "s_1" gives ".".
std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file lives in the group file's own folder, so the rename that replaces the group
// file stays within one directory.
std::string temp_path_for(const std::string& path) {
  return dir_of(path) + "/" + kTempPrefix + base_of(path);
}

// Writes all bytes to a new file, flushed to the disk.
bool write_durably(const std::string& path, const char* data, size_t len) {
  // O_TRUNC discards a temporary file left by an earlier failed save.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    // write may store fewer bytes than asked or be interrupted; the loop resumes from the first
    // unwritten byte.
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close is attempted even when fsync failed, and both must succeed.
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Replaces `path` by `data` in one step: a reader sees the old or the new file.
bool replace_file(const std::string& path, const char* data, size_t len) {
  std::string tmp = temp_path_for(path);
  if (!write_durably(tmp, data, len)) {
    ::unlink(tmp.c_str());
    return false;
  }
  // On any failure the temporary file is removed, and the group file keeps its old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  sync_dir(dir_of(path));
  return true;
}

bool read_whole(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out.clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // An empty file reads as success with an empty string.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool has_group_lists(const cJSON* tree) {
  // Only checks that both members exist, not that they are arrays, unlike scan_group_file.
  return cJSON_IsObject(tree) && cJSON_GetObjectItem(tree, "currentFaceInfos") &&
         cJSON_GetObjectItem(tree, "failedFaceInfos");
}

}  // namespace

cJSON* Create_emptyJson(const char* group_id) {
  kivu::JsonPtr root(cJSON_CreateObject());
  // The returned tree belongs to the caller. On any failed allocation, root frees the partial tree
  // and null is returned.
  if (!root) return nullptr;
  const char* arrays[] = {"failedFaceInfos", "addFaceInfos", "currentFaceInfos"};
  for (const char* key : arrays) {
    if (!cJSON_AddArrayToObject(root.get(), key)) return nullptr;
  }
  // A null group id is stored as an empty string.
  if (!cJSON_AddStringToObject(root.get(), "groupId", group_id ? group_id : "") ||
      !cJSON_AddStringToObject(root.get(), "isCleanAll", "") ||
      !cJSON_AddStringToObject(root.get(), "isCleanAllGroup", "")) {
    return nullptr;
  }
  kivu::CharPtr text = kivu::print_json(root.get());
  MV_LOGI("create json string json=%s\n", text ? text.get() : "");
  return root.release();
}

int _is_item_in_list(const char* face_id, const char* face_md5, const cJSON* list) {
  if (!face_id || !face_md5 || !cJSON_IsArray(list)) return 0;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, list) {
    const char* id = kivu::member_text(entry, "faceId");
    const char* md5 = kivu::member_text(entry, "faceMd5");
    if (!id || !md5) continue;
    // Both texts must match exactly, case included; entries lacking either member are skipped.
    if (std::strcmp(id, face_id) == 0 && std::strcmp(md5, face_md5) == 0) return 1;
  }
  return 0;
}

int save_to_local_file(const char* path, const cJSON* tree) {
  if (!path || !tree) return -1;
  // The whole tree is printed into memory first; save_group_file_stream writes through a callback
  // instead.
  kivu::CharPtr text = kivu::print_json(tree);
  if (!text) {
    MV_LOGE("save_to_local_file print failed: %s\r\n", path);
    return -1;
  }
  if (!replace_file(path, text.get(), std::strlen(text.get()))) {
    MV_LOGE("fopen groupIdPath: %s fp is null \r\n", path);
    return -1;
  }
  // A backup left by an interrupted save of an earlier version is obsolete now.
  std::string bak = std::string(path) + ".bak";
  if (exists(bak)) ::unlink(bak.c_str());
  return 0;
}

int save_group_file_stream(const char* path, const std::function<bool(FILE*)>& write) {
  if (!path) return -1;
  std::string tmp = temp_path_for(path);
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    MV_LOGE("fopen groupIdPath: %s fp is null \r\n", path);
    return -1;
  }
  bool ok = false;
  try {
    // If write throws, the temporary file is closed and removed before the exception goes on, so
    // path is never half written.
    ok = write(f);
  } catch (...) {
    std::fclose(f);
    ::unlink(tmp.c_str());
    throw;
  }
  // fflush and fclose run even after a failed write, so the FILE is always closed; only a fully
  // written and synced file is renamed over path.
  ok = std::fflush(f) == 0 && ok;
  ok = ok && ::fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path) != 0) {
    ::unlink(tmp.c_str());
    MV_LOGE("save_to_local_file write failed: %s\r\n", path);
    return -1;
  }
  sync_dir(dir_of(path));
  std::string bak = std::string(path) + ".bak";
  if (exists(bak)) ::unlink(bak.c_str());
  return 0;
}

int clean_group_data(const char* group_id, const char* path) {
  MV_LOGI("clean_group_data group_id=%s,group_id_path=%s\r\n", group_id, path);
  kivu::JsonPtr tree(Create_emptyJson(group_id));
  const bool saved = tree && save_to_local_file(path, tree.get()) == 0;
  MV_LOGI("clean_group_data group_id=%s data file done\r\n", group_id);
  MV_LOGI("clean_group_data upload data file start...\r\n");
  // The upload is attempted even when the save failed; either failure makes the result -1.
  const bool uploaded = upload_local_file_by_http2(group_id, path) == 0;
  MV_LOGI("clean_group_data upload data file done\r\n");
  return saved && uploaded ? 0 : -1;
}

bool is_group_backup_name(const std::string& name) {
  static const std::string suffix = ".bak";
  // The check is case-sensitive, and the name ".bak" alone also matches.
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_group_tree_file(const std::string& path) {
  std::string text;
  if (!read_whole(path, text) || text.empty()) return false;
  // Reads the whole file into memory; an unreadable or empty file counts as no group tree.
  kivu::JsonPtr tree(cJSON_ParseWithLength(text.data(), text.size()));
  return has_group_lists(tree.get());
}

bool restore_group_file(const std::string& data_path, const std::string& name) {
  std::string path = data_path + "/" + name;
  // For example, ".tmp_s_1" is a leftover temporary file of the group file "s_1".
  if (name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0) {
    // Left by a save that was interrupted before its rename: the group file
    // still holds the previous version.
    MV_LOGI("init_diff_file remove unfinished save: %s\n", path.c_str());
    ::unlink(path.c_str());
    return true;
  }
  std::string bak = path + ".bak";
  if (!exists(bak)) return false;
  // The backup is copied over the group file only when the group file does not parse as a group
  // tree; a group file that parses is kept.
  if (!file_is_empty(bak.c_str()) && !is_group_tree_file(path)) {
    std::string content;
    if (read_whole(bak, content) && replace_file(path, content.data(), content.size())) {
      MV_LOGI("init_diff_file restored %s from its backup\n", path.c_str());
    }
  }
  ::unlink(bak.c_str());
  // True only for a leftover temporary file, which was removed. For a group file, any backup is
  // deleted whether or not it was used.
  return false;
}
