// JSON that grows with the face library, read with a push parser.
#include "kivu_json_stream.h"

#include <yajl/yajl_parse.h>

namespace kivu {

bool json_well_formed(const char* text, size_t len) {
  if (!text) return false;
  yajl_handle h = yajl_alloc(nullptr, nullptr, nullptr);
  if (!h) return false;
  // cJSON checks no UTF-8 and stops after the first value.
  yajl_config(h, yajl_dont_validate_strings, 1);
  yajl_config(h, yajl_allow_trailing_garbage, 1);
  bool ok = yajl_parse(h, reinterpret_cast<const unsigned char*>(text), len) == yajl_status_ok &&
            yajl_complete_parse(h) == yajl_status_ok;
  yajl_free(h);
  return ok;
}

}  // namespace kivu
