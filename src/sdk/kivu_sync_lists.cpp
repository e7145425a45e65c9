// List operations of the sync job and the person-callback wrappers.
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "kivu_sdk_util.h"
#include "kivu_sync_job.h"

// Returns -1 without calling anything when the callback is NULL; otherwise passes the callback's
// own result through unchanged, so callers cannot tell a missing callback from a callback that
// itself returned -1. The person pointer is not checked here.
int add_face(kivu_person_t* person, kivu_add_person_cb callback, void* user_data) {
  if (!callback) {
    MV_LOGE("add_face callback is NULL return -1.\n");
    return -1;
  }
  int res = callback(person, user_data);
  MV_LOGI("add_face callback call_result: %d\n", res);
  return res;
}

// Same contract as add_face: -1 for a NULL callback, else the callback's result; face_id is handed
// on unchecked.
int del_face(const char* face_id, kivu_delete_person_cb callback, void* user_data) {
  if (!callback) {
    MV_LOGE("del_face callback is NULL return -1.\n");
    return -1;
  }
  int res = callback(face_id, user_data);
  MV_LOGI("del_face callback call_result: %d\n", res);
  return res;
}

int del_all(kivu_delete_all_cb callback, void* user_data) {
  if (!callback) {
    MV_LOGE("del_all callback is NULL return -1.\n");
    return -1;
  }
  int res = callback(user_data);
  MV_LOGI("del_all callback call_result: %d\n", res);
  return res;
}

int is_in_deleted_list(const char* face_id, cJSON* delete_list, int remove) {
  if (!face_id || !cJSON_IsArray(delete_list) || !delete_list->child) return 0;
  int looked = 0;
  for (cJSON* item = delete_list->child; item; item = item->next) {
    const cJSON* id = cJSON_GetObjectItem(item, "faceId");
    if (!id) break;
    ++looked;
    // A non-string "faceId" is counted but never matches. With remove other than 1 a match is only
    // counted, so for [{"faceId":"a"},{"faceId":"b"}], face_id "b" and remove 0 the result is 2,
    // not -1.
    if (cJSON_IsString(id) && std::strcmp(id->valuestring, face_id) == 0 && remove == 1) {
      cJSON_Delete(cJSON_DetachItemViaPointer(delete_list, item));
      return -1;
    }
  }
  return looked;
}

void remove_deleted_from_current(cJSON* current, cJSON* deleted) {
  if (!cJSON_IsArray(current) || !cJSON_IsArray(deleted)) return;
  // Items that a scan can reach, by face id, in list order.
  std::unordered_map<std::string, std::deque<cJSON*>> by_id;
  size_t remaining = 0;
  // Once an item without "faceId" is seen, no later item is indexed, so the same items stay out of
  // reach as for is_in_deleted_list's scan; remaining still counts them, so the early break below
  // fires only when every item has been consumed.
  bool reachable = true;
  for (cJSON* item = deleted->child; item; item = item->next) {
    ++remaining;
    const cJSON* id = cJSON_GetObjectItem(item, "faceId");
    if (!id) reachable = false;
    if (reachable && cJSON_IsString(id)) by_id[id->valuestring].push_back(item);
  }
  cJSON* entry = current->child;
  while (entry) {
    // Saved before the entry may be detached and freed.
    cJSON* next = entry->next;
    const char* face_id = kivu::member_text(entry, "faceId");
    if (face_id) {
      if (remaining == 0) {
        MV_LOGI("no more face in deleted list.\n");
        break;
      }
      // The deque front is the earliest unconsumed match, so duplicates pair up in order: deleted
      // [a,a] against current [a,a,a] removes the first two entries of current and keeps the
      // third.
      auto it = by_id.find(face_id);
      if (it != by_id.end() && !it->second.empty()) {
        cJSON_Delete(cJSON_DetachItemViaPointer(deleted, it->second.front()));
        it->second.pop_front();
        --remaining;
        MV_LOGI("delete face_id %s in local success cache done.\n", face_id);
        cJSON_Delete(cJSON_DetachItemViaPointer(current, entry));
      }
    }
    entry = next;
  }
}

void delete_item_in_list(cJSON* list, const char* face_id, const char* face_md5) {
  if (!cJSON_IsArray(list) || !face_id || !face_md5) return;
  cJSON* entry = list->child;
  while (entry) {
    cJSON* next = entry->next;
    const char* id = kivu::member_text(entry, "faceId");
    const char* md5 = kivu::member_text(entry, "faceMd5");
    // Entries lacking either field are kept; every entry matching both is removed, not just the
    // first.
    if (!id || !md5) {
      MV_LOGD("stored_face_id is null or stored_face_md5 is null for each continue.\n");
    } else if (std::strcmp(id, face_id) == 0 && std::strcmp(md5, face_md5) == 0) {
      cJSON_Delete(cJSON_DetachItemViaPointer(list, entry));
    }
    entry = next;
  }
}

// The ".." test matches anywhere in the text, so "a..b" is rejected as well.
bool group_id_is_safe(const char* group_id) {
  return group_id && group_id[0] != '\0' && !std::strchr(group_id, '/') &&
         !std::strstr(group_id, "..");
}
