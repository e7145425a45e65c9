// JSON text escaping and bounded copies.
#include "kivu_sdk_util.h"

#include <cstdio>
#include <cstring>

namespace kivu {

std::string json_escape(const char* text, size_t max) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < max && text[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// With cap 0 nothing is written, and a null src gives an empty string. Example: cap 4 and src
// "abcdef" give "abc".
void copy_cut(char* dst, size_t cap, const char* src) {
  if (cap == 0) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace kivu
