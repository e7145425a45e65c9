// Changes a sync makes to a group file, kept in a journal file beside it
// while the job runs, and the merge that writes the new group file from the
// old one and the journal as a stream. The journal names the exact old file
// it applies to, so a journal whose merge already replaced that file is
// recognised and dropped, never applied twice.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kivu_face_index.h"

namespace kivu {

// Journal path of a group file: ".jnl_" and the file name, in its folder.
std::string journal_path(const std::string& group_path);

// Size and digest of a file's bytes; size -1 when there is no file. False
// when it exists but cannot be read.
bool file_digest(const std::string& path, int64_t* size, uint64_t* digest);

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Starts a journal for the group file as it is now (size -1: none).
  bool open(const std::string& path, int64_t base_size, uint64_t base_digest);
  // One current entry of this id goes (deleted on the device).
  bool deleted(const char* face_id);
  // An entry joins the current list, replacing those of its id.
  bool added(const cJSON* entry);
  // An entry joins the failed list.
  bool failed(const cJSON* entry);
  // Every failed entry with this id and digest goes.
  bool retried(const char* face_id, const char* md5);
  // The same, with the line's text made beforehand (see text_of and
  // retried_text), so that writing it needs no memory: used right after the
  // host applied a change, when the record must not fail.
  bool deleted_text(const std::string& quoted_id) { return line('D', quoted_id); }
  bool added_text(const std::string& entry) { return line('C', entry); }
  bool failed_text(const std::string& entry) { return line('F', entry); }
  bool retried_text(const std::string& text) { return line('E', text); }
  static std::string text_of(const cJSON* entry);
  static std::string quoted(const char* text);
  static std::string retried_text_of(const char* face_id, const char* md5);
  // Makes what was written so far durable.
  bool checkpoint();
  bool close();
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  bool line(char op, const std::string& text);
  FILE* f_ = nullptr;
  std::string path_;
  bool ok_ = false;
};

enum class Merge { kSaved, kStale, kFailed, kNoMemory };

// Writes the group file anew from the old file and the journal and removes
// the journal. kStale: the journal was for another version of the file
// (already merged) and was removed. kFailed / kNoMemory: the group file and
// the journal are as they were.
Merge merge_journal(const std::string& group_path, const std::string& group_id);

// Reads the lists of a group file into the index. kTree; kMalformed when it
// is no group tree (not JSON, no object, either list missing or no array);
// kNoMemory; kUnreadable when it cannot be read or is empty.
enum class Scan { kTree, kMalformed, kNoMemory, kUnreadable };
Scan scan_group_file(const std::string& path, GroupIndex& index, int64_t* size, uint64_t* digest);

// Calls fn for each entry of the current list of a group file, in order;
// fn returns false to stop. False when the file could not be walked.
bool for_each_current(const std::string& path, bool (*fn)(cJSON* entry, void* user), void* user);

}  // namespace kivu
