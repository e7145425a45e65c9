// Service calls with arbitrary ids and parameters (the face SDK not running,
// so no job starts), and the list walks of the sync job over arbitrary trees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivu_mv_api.h"
#include "kivu_sdk_util.h"
#include "kivu_sync_job.h"
#include "mirova_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log_set_level(4);  // above ERROR: nothing printed
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  size_t split = data[0] % 24;
  if (split > size - 1) split = size - 1;
  std::string service(reinterpret_cast<const char*>(data + 1), split);
  std::string params(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);
  char* response = nullptr;
  uint32_t len = 0;
  face_event_handler(static_cast<int32_t>(service.size()), service.data(), static_cast<int32_t>(params.size()),
                     params.data(), &response, &len);
  if (response && std::strlen(response) != len) std::abort();
  std::free(response);

  kivu::JsonPtr tree(cJSON_ParseWithLength(params.data(), params.size()));
  if (tree) {
    cJSON* current = cJSON_GetObjectItem(tree.get(), "currentFaceInfos");
    cJSON* deleted = cJSON_GetObjectItem(tree.get(), "deleteFaceInfos");
    remove_deleted_from_current(current, deleted);
    delete_item_in_list(current, "a", "b");
    is_in_deleted_list("a", deleted, 1);
  }
  return 0;
}
