// Uploads of group files and the table of what the cloud holds: per group
// file the store id of its last successful upload and whether a newer
// version still waits to go up. Failed uploads are retried in the background
// with a growing pause; every start uploads all group files again, so what
// was still waiting when the program stopped goes up at the next start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// One entry of the table.
struct kivu_group_entry_t {
  std::string name;      // "s_" and at most 61 characters of the group id
  std::string store_id;  // store id of the last successful upload, "" = none yet
  bool pending = false;  // the file changed since; its upload has not succeeded yet
  int failures = 0;      // failed uploads since the last success
};

// Entry name of a group: "s_" and at most 61 characters of the id.
std::string group_entry_name(const char* group_id);

// Uploads the group file and records the answer in the table. 0 when the
// upload returned a store id, which is now the group's current one; -1
// otherwise: the group then waits for a background retry.
int upload_local_file_by_http2(const char* group_id, const char* path);

// Start-up scan: repairs left-overs of interrupted saves, deletes empty files,
// uploads every group file and rebuilds the table. Group files that cannot be
// uploaded wait for a background retry (after the first failure the others
// are not tried at once, so an unreachable endpoint does not hold the start
// up). 0, or -1 when the directory cannot be opened.
int init_diff_file(const char* data_path);

// Table of uploaded group files.
void group_table_clear();
void group_table_clear_entry(const char* group_id);
// The group's current store id: that of the last upload, "" when there was
// none or when a newer version of the file has not been uploaded yet (an
// older file would describe faces the device no longer holds, or miss some).
std::string group_table_store_id(const char* group_id);
// Copy of the whole table, in name order (tests, diagnostics).
std::vector<kivu_group_entry_t> group_table_snapshot();

// The background retry of failed uploads. Start after the configuration
// record is in place; stop before it may go away: stop waits for an upload
// in progress to end (bounded by the upload's own time-outs).
void group_upload_start();
void group_upload_stop();

// Pause before the first retry of a group and its upper bound; each failure
// doubles the pause. Defaults 1 s and 5 min.
void group_upload_set_backoff(std::chrono::milliseconds first, std::chrono::milliseconds most);

// Replaces the transport (tests): uploads the file at path, puts the store id
// into *store_id and returns 0, or returns -1. NULL restores the HTTP/2 upload.
typedef int (*group_uploader_fn)(const char* path, std::string* store_id);
void group_upload_set_uploader(group_uploader_fn fn);
