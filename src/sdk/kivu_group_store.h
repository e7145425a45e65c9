// Group sync-state files: one JSON file "s_<group id>" per group in the data
// directory, the table of uploaded group files and the start-up scan.
#pragma once

#include <cjson/cJSON.h>

#include <cstdio>
#include <functional>
#include <string>

#include "kivu_group_upload.h"

// New tree of an empty group file, or NULL when memory runs out.
cJSON* Create_emptyJson(const char* group_id);

// 1 when the list holds an entry whose "faceId" and "faceMd5" equal the two
// texts exactly; 0 otherwise (also for a NULL list).
int _is_item_in_list(const char* face_id, const char* face_md5, const cJSON* list);

// Writes the tree to the group file so that a crash at any moment leaves the
// previous or the new content. 0 on success, -1 when the file was not written.
int save_to_local_file(const char* path, const cJSON* tree);

// As save_to_local_file, with the content written by `write` into the
// temporary file (false: nothing is replaced). 0 or -1.
int save_group_file_stream(const char* path, const std::function<bool(FILE*)>& write);

// Replaces the group file with an empty one and uploads it. 0 when both the
// save and the upload succeeded, -1 otherwise.
int clean_group_data(const char* group_id, const char* path);

// The repair step of the scan for one file name of the directory: a group
// file that is empty or not a group tree is restored from a non-empty
// "<name>.bak", which is then removed. Also removes the temporary file of an
// interrupted save. Returns true when `name` was such a temporary file.
bool restore_group_file(const std::string& data_path, const std::string& name);

// True when the file parses as a group tree (an object with both lists).
bool is_group_tree_file(const std::string& path);

// True for the backup of an interrupted save ("s_<id>.bak"); a group whose id
// merely contains ".bak" ("s_g3.bakery") is a group like any other.
bool is_group_backup_name(const std::string& name);
