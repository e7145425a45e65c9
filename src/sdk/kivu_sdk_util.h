// Small helpers shared by the face SDK sources: cJSON holders
// and JSON text escaping. Internal to src/sdk.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mirova_log.h"

namespace kivu {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// Unformatted print of a tree; empty holder when memory runs out.
inline CharPtr print_json(const cJSON* j) { return CharPtr(cJSON_PrintUnformatted(j)); }

// Text of a string member (key matched without regard to case), or NULL.
inline const char* member_text(const cJSON* obj, const char* key) {
  const cJSON* m = cJSON_GetObjectItem(obj, key);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// A flag is set when its integer value is 1 (the number 1 or true).
inline bool member_flag(const cJSON* obj, const char* key) {
  const cJSON* m = cJSON_GetObjectItem(obj, key);
  return (cJSON_IsNumber(m) || cJSON_IsTrue(m)) && m->valueint == 1;
}

// The text as the body of a JSON string (without the quotes): quote,
// backslash and control characters escaped. Reads at most max bytes.
std::string json_escape(const char* text, size_t max = SIZE_MAX);

// Copies at most cap - 1 bytes of src into dst and terminates it.
void copy_cut(char* dst, size_t cap, const char* src);

}  // namespace kivu
