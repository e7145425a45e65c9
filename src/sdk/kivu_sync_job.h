// The face-library sync job and the person-callback wrappers.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "kivu_mv_types.h"

// Thread entry of a sync job; takes ownership of the zero-terminated copy of
// the request parameters (malloc'ed) and frees it. Ends with the sync status
// back at 0 on every path.
void* proc_sync_face_data(void* params_copy);

int add_face(kivu_person_t* person, kivu_add_person_cb callback, void* user_data);
int del_face(const char* face_id, kivu_delete_person_cb callback, void* user_data);
int del_all(kivu_delete_all_cb callback, void* user_data);

// 0 when the list is missing, not an array, empty, or face_id is NULL; -1
// when an item with that "faceId" was found and remove is 1 (the item is then
// taken out and freed); otherwise the number of items looked at. The scan
// stops at the first item without "faceId".
int is_in_deleted_list(const char* face_id, cJSON* delete_list, int remove);

// Takes out of `current` every entry whose "faceId" is matched by an item of
// `deleted` (each item matching once, in list order, as repeated calls of
// is_in_deleted_list(face_id, deleted, 1) would), in time linear in the sizes.
void remove_deleted_from_current(cJSON* current, cJSON* deleted);

// Removes every entry of the list with this "faceId" and "faceMd5".
void delete_item_in_list(cJSON* list, const char* face_id, const char* face_md5);

// A group id usable as part of a file name in the data directory: not empty,
// no '/', no "..".
bool group_id_is_safe(const char* group_id);
