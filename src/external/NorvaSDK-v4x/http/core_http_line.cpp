#include "core_http_line.h"

#include "vexa_state.h"

namespace {

const char kStatusPrefix[] = "HTTP/1.1 ";
const uint32_t kStatusPrefixLen = sizeof(kStatusPrefix) - 1;
const char kContentLength[] = "content-length";
const uint32_t kContentLengthLen = sizeof(kContentLength) - 1;

bool starts_with(const char *s, uint32_t len, const char *prefix, uint32_t plen) {
  if (len < plen) return false;
  for (uint32_t i = 0; i < plen; i++) {
    if (s[i] != prefix[i]) return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are case-insensitive; servers differ in how they write them.
bool is_content_length(const char *key, uint32_t key_len) {
  if (key_len != kContentLengthLen) return false;
  for (uint32_t i = 0; i < key_len; i++) {
    if (lower(key[i]) != kContentLength[i]) return false;
  }
  return true;
}

// Decimal digits only, at most what fits 32 bits.
bool parse_u32(const char *s, uint32_t len, uint32_t *out) {
  if (len == 0 || len > 10) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int32_t core_http_line_parse(const char *line, uint32_t len, core_http_line_t *out) {
  if (line == nullptr || out == nullptr) return STATE_USER_INPUT_NULL;
  *out = core_http_line_t{};
  if (len < 2 || line[len - 2] != '\r' || line[len - 1] != '\n') return STATE_USER_INPUT_OUT_OF_RANGE;
  uint32_t text_len = len - 2;
  if (text_len == 0) {
    out->kind = CORE_HTTP_LINE_END_OF_HEADERS;
    return STATE_SUCCESS;
  }

  if (len > 12 && starts_with(line, text_len, kStatusPrefix, kStatusPrefixLen)) {
    uint32_t digits = 0;
    while (kStatusPrefixLen + digits < text_len && line[kStatusPrefixLen + digits] >= '0' &&
           line[kStatusPrefixLen + digits] <= '9') {
      digits++;
    }
    if (!parse_u32(line + kStatusPrefixLen, digits, &out->status_code)) return STATE_HTTP_STATUS_LINE_INVALID;
    out->kind = CORE_HTTP_LINE_STATUS;
    return STATE_SUCCESS;
  }

  for (uint32_t i = 0; i + 1 < text_len; i++) {
    if (line[i] == ':' && line[i + 1] == ' ') {
      out->kind = CORE_HTTP_LINE_HEADER;
      out->key = line;
      out->key_len = i;
      out->value = line + i + 2;
      out->value_len = text_len - i - 2;
      out->content_length_valid = static_cast<uint8_t>(
          core_http_content_length(out->key, out->key_len, out->value, out->value_len, &out->content_length));
      return STATE_SUCCESS;
    }
  }
  out->kind = CORE_HTTP_LINE_OTHER;
  return STATE_SUCCESS;
}

int32_t core_http_content_length(const char *key, uint32_t key_len, const char *value, uint32_t value_len,
                                 uint32_t *length) {
  if (key == nullptr || value == nullptr || length == nullptr) return 0;
  if (!is_content_length(key, key_len)) return 0;
  return parse_u32(value, value_len, length) ? 1 : 0;
}
