#include "core_http_json.h"

#include <string.h>

#include "vexa_state.h"

namespace {

// Where decoded bytes go; bytes beyond its size are counted, not written.
struct Sink {
  // The buffer and its capacity; len keeps counting past size, so len > size means bytes were
  // dropped.
  char *out;
  uint32_t size;
  uint32_t len = 0;
  void put(uint32_t byte) {
    if (len < size) out[len] = static_cast<char>(byte);
    len++;
  }
  // Picks one to four bytes by range; e.g. 0xE9 gives 0xC3 0xA9.
  void put_utf8(uint32_t cp) {
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
};

bool hex4(const char *s, uint32_t len, uint32_t pos, uint32_t *out) {
  if (len - pos < 4) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; i++) {
    char c = s[pos + i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// Decodes the string whose opening quote is at *pos; *pos ends after its
// closing quote. False for a malformed string.
bool read_string(const char *s, uint32_t len, uint32_t *pos, Sink *sink) {
  uint32_t i = *pos + 1;
  while (i < len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      sink->put(c);
      i++;
      continue;
    }
    if (++i >= len) return false;
    if (s[i] != 'u') {
      static const char kEscapes[] = "\"\\/bfnrt";
      static const char kDecoded[] = "\"\\/\b\f\n\r\t";
      // A NUL byte is excluded first because strchr would match the terminator of kEscapes; the
      // offset found then picks the same position in kDecoded.
      const char *e = s[i] != '\0' ? strchr(kEscapes, s[i]) : nullptr;
      if (e == nullptr) return false;
      sink->put(static_cast<unsigned char>(kDecoded[e - kEscapes]));
      i++;
      continue;
    }
    uint32_t cp = 0;
    if (!hex4(s, len, i + 1, &cp)) return false;
    i += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (len - i < 2 || s[i] != '\\' || s[i + 1] != 'u' || !hex4(s, len, i + 2, &low) || low < 0xDC00 ||
          low > 0xDFFF) {
        return false;
      }
      // E.g. D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    sink->put_utf8(cp);
  }
  // The text ended before a closing quote.
  return false;
}

uint32_t skip_blanks(const char *s, uint32_t len, uint32_t i) {
  while (i < len && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
  return i;
}

}  // namespace

int32_t core_http_json_string(const char *json, uint32_t len, const char *key, char *out, uint32_t out_size,
                              uint32_t *out_len) {
  if (json == nullptr || key == nullptr || out == nullptr || out_len == nullptr) return STATE_USER_INPUT_NULL;
  const uint32_t key_len = static_cast<uint32_t>(strlen(key));
  // Member names are decoded into this buffer; longer names are only counted, which is why the
  // match below checks lengths before comparing bytes.
  char name[64];
  uint32_t i = 0;
  while (i < len) {
    // Bytes outside strings, such as braces, commas and numbers, are passed over unchecked, so a
    // member is found at any nesting depth.
    if (json[i] != '"') {
      i++;
      continue;
    }
    Sink found{name, sizeof(name)};
    if (!read_string(json, len, &i, &found)) return STATE_JSON_VALUE_NOT_FOUND;
    uint32_t colon = skip_blanks(json, len, i);
    // i stays just after the string, so scanning resumes there.
    if (colon >= len || json[colon] != ':') continue;  // a value, not a member name
    i = colon + 1;
    // A key longer than 64 bytes never matches, since at most 64 name bytes were kept.
    if (found.len != key_len || key_len > sizeof(name) || memcmp(name, key, key_len) != 0) continue;
    uint32_t value = skip_blanks(json, len, i);
    if (value >= len || json[value] != '"') continue;  // not a string: look further
    Sink decoded{out, out_size};
    if (!read_string(json, len, &value, &decoded)) return STATE_JSON_VALUE_NOT_FOUND;
    // Room is needed for the NUL: with out_size 5, the value "hello" (len 5) is out of range.
    if (decoded.len >= out_size) return STATE_USER_INPUT_OUT_OF_RANGE;
    out[decoded.len] = '\0';
    *out_len = decoded.len;
    return STATE_SUCCESS;
  }
  return STATE_JSON_VALUE_NOT_FOUND;
}
