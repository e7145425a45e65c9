/*
 * Turns one HTTP/1.1 response head line into a core_http_line_t. The first line of an answer goes
 * to parse_status, a bare CR LF marks the end of the head, and every other line goes to
 * parse_field. parse_field splits a token name from its blank-trimmed value. For Content-Length,
 * Transfer-Encoding and Connection it also fills the flags that decide the body's length and
 * whether the connection closes. Field names are matched case-insensitively through name_is, and
 * list values are walked with each_list_item.
 */
#include "core_http_line.h"

#include "vexa_state.h"

namespace {

const char kStatusPrefix[] = "HTTP/1.1 ";
const uint32_t kStatusPrefixLen = sizeof(kStatusPrefix) - 1;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are case-insensitive; servers differ in how they write them.
bool name_is(const char *key, uint32_t key_len, const char *name) {
  uint32_t i = 0;
  for (; i < key_len; i++) {
    // Only key is folded to lowercase, so name must be a lowercase literal. Stopping at name's NUL
    // keeps a longer key from reading past it, and the final check rejects a key that is only a
    // prefix: "content-len" does not match.
    if (name[i] == '\0' || lower(key[i]) != name[i]) return false;
  }
  return name[i] == '\0';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The characters of a token (field names, list items).
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++) {
    if (c == *p) return true;
  }
  return false;
}

// Decimal digits only, at most what fits 32 bits.
bool parse_u32(const char *s, uint32_t len, uint32_t *out) {
  // Ten digits bound the loop, and the 64-bit sum then catches values above 32 bits: "4294967296"
  // has ten digits but is rejected.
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

// Calls item(start, len) for each element of a comma-separated list, blanks
// around the elements removed; false as soon as item does.
template <typename Item>
bool each_list_item(const char *s, uint32_t len, Item item) {
  uint32_t i = 0;
  for (;;) {
    uint32_t end = i;
    while (end < len && s[end] != ',') end++;
    uint32_t a = i, b = end;
    while (a < b && is_blank(s[a])) a++;
    while (b > a && is_blank(s[b - 1])) b--;
    // An empty value still yields one empty item, and "a,,b" yields an empty middle item; callers
    // that need numbers reject these through parse_u32.
    if (!item(s + a, b - a)) return false;
    if (end == len) return true;
    i = end + 1;
  }
}

// "5" or a list repeating one number ("5, 5"), which a recipient may take as
// that number; anything else leaves the body's length unknown.
bool parse_content_length(const char *value, uint32_t len, uint32_t *out) {
  bool seen = false;
  uint32_t first = 0;
  // Fails on a non-number or on a number that differs from the first: "5, 5" gives 5, while "5, 6"
  // and "5," fail.
  bool one_number = each_list_item(value, len, [&](const char *item, uint32_t n) {
    uint32_t v = 0;
    if (!parse_u32(item, n, &v) || (seen && v != first)) return false;
    first = v;
    seen = true;
    return true;
  });
  if (!one_number) return false;
  *out = first;
  return true;
}

bool lists_close(const char *value, uint32_t len) {
  bool found = false;
  each_list_item(value, len, [&](const char *item, uint32_t n) {
    // The match is case-insensitive, so "keep-alive, Close" counts.
    if (name_is(item, n, "close")) found = true;
    return true;
  });
  return found;
}

int32_t parse_status(const char *line, uint32_t text_len, core_http_line_t *out) {
  const uint32_t p = kStatusPrefixLen;
  // Needs the prefix plus three digits; "HTTP/1.1 200" followed by CR LF is the shortest line
  // accepted.
  if (text_len < p + 3) return STATE_HTTP_STATUS_LINE_INVALID;
  for (uint32_t i = 0; i < p; i++) {
    if (line[i] != kStatusPrefix[i]) return STATE_HTTP_STATUS_LINE_INVALID;
  }
  uint32_t code = 0;
  if (!parse_u32(line + p, 3, &code) || code < 100 || code > 599) return STATE_HTTP_STATUS_LINE_INVALID;
  // The code must be followed by the line's end or by a space and reason, so "HTTP/1.1 2000"
  // fails.
  if (text_len > p + 3 && line[p + 3] != ' ') return STATE_HTTP_STATUS_LINE_INVALID;
  out->kind = CORE_HTTP_LINE_STATUS;
  out->status_code = code;
  return STATE_SUCCESS;
}

int32_t parse_field(const char *line, uint32_t text_len, core_http_line_t *out) {
  uint32_t colon = 0;
  while (colon < text_len && is_tchar(line[colon])) colon++;
  // A name that is not a token ("HTTP/1.1 404 ...", "Name :") makes the
  // head unreadable: peers that read it differently disagree on the body.
  if (colon == 0 || colon == text_len || line[colon] != ':') return STATE_HTTP_RESPONSE_INVALID;
  uint32_t a = colon + 1, b = text_len;
  for (uint32_t i = a; i < b; i++) {
    // A CR, LF or NUL inside the value is refused, so one line cannot carry a second field.
    if (line[i] == '\0' || line[i] == '\r' || line[i] == '\n') return STATE_HTTP_RESPONSE_INVALID;
  }
  while (a < b && is_blank(line[a])) a++;
  while (b > a && is_blank(line[b - 1])) b--;
  out->kind = CORE_HTTP_LINE_HEADER;
  out->key = line;
  out->key_len = colon;
  out->value = line + a;
  out->value_len = b - a;
  // Only these three names set flags; any other field comes back with just its key and value.
  if (name_is(line, colon, "content-length")) {
    if (!parse_content_length(out->value, out->value_len, &out->content_length)) return STATE_HTTP_RESPONSE_INVALID;
    out->content_length_valid = 1;
  } else if (name_is(line, colon, "transfer-encoding")) {
    out->transfer_encoding = 1;
  } else if (name_is(line, colon, "connection")) {
    out->connection_close = lists_close(out->value, out->value_len) ? 1 : 0;
  }
  return STATE_SUCCESS;
}

}  // namespace

int32_t core_http_line_parse(const char *line, uint32_t len, uint8_t first, core_http_line_t *out) {
  if (line == nullptr || out == nullptr) return STATE_USER_INPUT_NULL;
  *out = core_http_line_t{};
  // len counts the closing CR LF and text_len leaves it out; a line without it is refused before
  // any parsing.
  if (len < 2 || line[len - 2] != '\r' || line[len - 1] != '\n') return STATE_USER_INPUT_OUT_OF_RANGE;
  uint32_t text_len = len - 2;
  // With first set, even an empty line is judged as a status line and fails.
  if (first) return parse_status(line, text_len, out);
  if (text_len == 0) {
    out->kind = CORE_HTTP_LINE_END_OF_HEADERS;
    return STATE_SUCCESS;
  }
  return parse_field(line, text_len, out);
}

int32_t core_http_content_length(const char *key, uint32_t key_len, const char *value, uint32_t value_len,
                                 uint32_t *length) {
  if (key == nullptr || value == nullptr || length == nullptr) return 0;
  if (!name_is(key, key_len, "content-length")) return 0;
  // Unlike core_http_line_parse, this accepts only one plain number, so "5, 5" gives 0.
  return parse_u32(value, value_len, length) ? 1 : 0;
}
