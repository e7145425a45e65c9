// The JSON value lookup runs on payloads from the network: it must never
// read outside the text it was given, and a value it returns lies inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: key length; then the key; the rest is the JSON text. Both are
  // copied into exact-size blocks so an overrun hits the sanitizer.
  size_t key_len = data[0] % 16;
  if (size < 1 + key_len) return 0;
  std::vector<char> key(data + 1, data + 1 + key_len);
  std::vector<char> json(data + 1 + key_len, data + size);
  static const char* const kKeys[] = {"id", "params", "code", "data", "message"};
  const char* keys[] = {key.data(), kKeys[data[0] % 5]};
  uint32_t lens[] = {static_cast<uint32_t>(key_len), static_cast<uint32_t>(std::strlen(kKeys[data[0] % 5]))};
  for (int k = 0; k < 2; k++) {
    const char* value = nullptr;
    uint32_t value_len = 0;
    if (core_json_value(json.data(), static_cast<uint32_t>(json.size()), keys[k], lens[k], &value,
                        &value_len) == 0) {
      if (value < json.data() || value + value_len > json.data() + json.size()) std::abort();
    }
  }
  return 0;
}
