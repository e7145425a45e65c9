// HTTP/1.1 response parser: status line, the few headers that matter, and
// fixed-length or chunked bodies. Works on the record's receive buffer only;
// it never reads the socket, so a fake connection can drive it.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "mirova_log.h"
#include "mirova_http_request.h"

namespace {

constexpr int kTokenSize = 256;
// Response content_length before a Content-Length header was seen.
constexpr long kLengthUnknown = -1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

const char* find_crlf(const char* p, long n) {
  for (long i = 0; i + 1 < n; i++) {
    if (p[i] == '\r' && p[i + 1] == '\n') return p + i;
  }
  return nullptr;
}

bool prefix(const char* token, const char* name) {
  return strncasecmp(token, name, strlen(name)) == 0;
}

void copy_field(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// A decimal Content-Length: digits only, no sign, no overflow.
bool parse_length(const char* s, long* out) {
  if (!*s) return false;
  long v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    int d = *s - '0';
    if (v > (LONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Makes room for `len` body bytes plus the terminating zero. A fixed buffer
// is left alone (copies are cut at its capacity). Chunked bodies grow by at
// least half the capacity each time so that many small chunks stay linear.
bool reserve_body(http_conn_t* c, long len, bool amortise) {
  if (c->body_max <= 0) return true;
  if (len < c->body_size) return true;  // len + 1 fits; len + 1 itself may overflow
  if (len >= c->body_max || static_cast<unsigned long>(len) >= SIZE_MAX) {
    MV_LOGE("http_parse body of %ld bytes beyond the limit of %ld\r\n", len, c->body_max);
    return false;
  }
  long want = len + 1;
  if (amortise && c->body_size < LONG_MAX / 2) {
    long step = c->body_size + c->body_size / 2;
    if (step > want) want = step < c->body_max ? step : c->body_max;
  }
  char* grown = static_cast<char*>(realloc(c->body, static_cast<size_t>(want)));
  if (!grown) {
    MV_LOGE("http_parse realloc failed break loop\r\n");
    return false;
  }
  c->body = grown;
  c->body_size = want;
  return true;
}

void copy_body(http_conn_t* c, const char* src, long n) {
  if (!c->body || c->body_size < 1) return;
  long room = c->body_size - 1 - c->body_len;
  if (n > room) n = room;  // a fixed buffer keeps what fits
  if (n > 0) {
    memcpy(c->body + c->body_len, src, static_cast<size_t>(n));
    c->body_len += n;
  }
  c->body[c->body_len] = '\0';
}

// One chunk-size line at p[0..n): "HEX[ ;extension]\r\n". Sets *used to the
// bytes consumed; HTTP_PARSE_MORE when the line end has not arrived yet.
int parse_chunk_size(http_conn_t* c, const char* p, long n, long* used) {
  const char* eol = find_crlf(p, n);
  if (!eol) return HTTP_PARSE_MORE;
  const char* s = p;
  long size = 0;
  int digits = 0;
  for (; s < eol; s++, digits++) {
    int d;
    if (*s >= '0' && *s <= '9') d = *s - '0';
    else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
    else break;
    if (size > (LONG_MAX - d) / 16) return HTTP_PARSE_MALFORMED;
    size = size * 16 + d;
  }
  while (s < eol && is_blank(*s)) s++;
  if (digits == 0 || (s < eol && *s != ';')) return HTTP_PARSE_MALFORMED;
  *used = (eol - p) + 2;

  if (size == 0) {  // last chunk: the body is complete, a trailer is not read
    c->response.chunked = 0;
    c->chunk_left = 0;
    if (n - *used >= 2 && p[*used] == '\r' && p[*used + 1] == '\n') *used += 2;
    return HTTP_PARSE_DONE;
  }
  if (c->response.content_length > LONG_MAX - size) return HTTP_PARSE_MALFORMED;
  c->response.content_length += size;
  if (!reserve_body(c, c->response.content_length, true)) return HTTP_PARSE_NO_MEMORY;
  c->chunk_left = size;
  return HTTP_PARSE_MORE;
}

int on_header_end(http_conn_t* c) {
  c->header_end = 1;
  MV_LOGD("header_end .... \r\n");
  http_header_t* r = &c->response;
  if (r->status == 204 || r->status == 304) {  // never carry a body
    r->chunked = 0;
    r->content_length = 0;
    c->chunk_left = 0;
    return HTTP_PARSE_MORE;
  }
  if (r->chunked) {  // chunked coding overrides any Content-Length
    r->content_length = 0;
    c->chunk_left = -1;
    return HTTP_PARSE_MORE;
  }
  if (r->content_length == kLengthUnknown) return HTTP_PARSE_NO_LENGTH;
  c->chunk_left = r->content_length;
  return reserve_body(c, r->content_length, false) ? HTTP_PARSE_MORE : HTTP_PARSE_NO_MEMORY;
}

// Runs the parser over buf[0..len); *pos advances over what was consumed.
int parse_from(http_conn_t* c, char* buf, long len, long* pos) {
  for (;;) {
    char* p = buf + *pos;
    long n = len - *pos;
    if (!c->header_end) {
      char* eol = const_cast<char*>(find_crlf(p, n));
      if (!eol) return HTTP_PARSE_MORE;
      long line_len = eol - p;
      *pos += line_len + 2;
      if (line_len == 0) {
        int r = on_header_end(c);
        if (r != HTTP_PARSE_MORE) return r;
        continue;
      }
      *eol = '\0';
      MV_LOGD("header: %s(%ld)\r\n", p, line_len);
      if (http_header(c, p) == HTTP_PARSE_MALFORMED) return HTTP_PARSE_MALFORMED;
      continue;
    }
    if (c->response.chunked && c->chunk_left < 0) {
      long used = 0;
      int r = parse_chunk_size(c, p, n, &used);
      *pos += used;
      if (r != HTTP_PARSE_MORE || used == 0) return r;
      continue;
    }
    if (c->chunk_left <= 0) {
      if (!c->response.chunked) return n > 0 ? HTTP_PARSE_EXTRA : HTTP_PARSE_DONE;
      // The line end that closes a chunk's data.
      if (n < 2) return HTTP_PARSE_MORE;
      if (p[0] != '\r' || p[1] != '\n') return HTTP_PARSE_MALFORMED;
      *pos += 2;
      c->chunk_left = -1;
      continue;
    }
    if (n == 0) return HTTP_PARSE_MORE;
    long take = n < c->chunk_left ? n : c->chunk_left;
    copy_body(c, p, take);
    c->chunk_left -= take;
    *pos += take;
  }
}

}  // namespace

extern "C" const char* strtoken(const char* src, char* dst, int size) {
  if (!src || !dst || size < 1) return nullptr;
  const char* p = src;
  while (is_blank(*p)) p++;
  if (*p == '\0' || is_line_end(*p)) return nullptr;
  const char* start = p;
  while (*p && *p != ' ' && !is_line_end(*p)) p++;
  const char* end = p;
  while (end > start && is_blank(end[-1])) end--;
  size_t n = static_cast<size_t>(end - start);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(dst, start, n);
  dst[n] = '\0';
  return *p == ' ' ? p + 1 : p;
}

extern "C" int http_header(http_conn_t* conn, const char* line) {
  char name[kTokenSize];
  char value[kTokenSize];
  const char* p = strtoken(line, name, sizeof name);
  if (!p || !strtoken(p, value, sizeof value)) return -1;
  http_header_t* r = &conn->response;
  if (prefix(name, "HTTP")) {
    long v = strtol(value, nullptr, 10);
    r->status = (v < 0 || v > 999) ? 0 : static_cast<int>(v);
  } else if (prefix(name, "set-cookie:")) {
    copy_field(r->cookie, sizeof r->cookie, value);
  } else if (prefix(name, "location:")) {
    copy_field(r->location, sizeof r->location, value);
  } else if (prefix(name, "content-length:")) {
    if (!parse_length(value, &r->content_length)) return HTTP_PARSE_MALFORMED;
  } else if (prefix(name, "transfer-encoding:")) {
    if (prefix(value, "chunked")) r->chunked = 1;
  } else if (prefix(name, "connection:")) {
    if (prefix(value, "close")) r->close = 1;
  }
  return 1;
}

extern "C" void http_parse_begin(http_conn_t* conn, char* buf, long size, long max) {
  http_header_t* r = &conn->response;
  r->status = 0;
  r->content_length = kLengthUnknown;
  r->chunked = 0;
  r->close = 0;
  r->location[0] = '\0';
  r->cookie[0] = '\0';
  conn->chunk_left = 0;
  conn->r_len = 0;
  conn->header_end = 0;
  conn->body = buf;
  conn->body_size = size;
  conn->body_len = 0;
  conn->body_max = max;
  if (buf && size > 0) buf[0] = '\0';
}

extern "C" int http_parse(http_conn_t* conn) {
  if (conn->r_len < 1) return -1;
  long len = conn->r_len;
  if (len > HTTP_RBUF_SIZE) return HTTP_PARSE_MALFORMED;
  long pos = 0;
  int r = parse_from(conn, conn->r_buf, len, &pos);
  long rest = len - pos;
  if (rest > 0 && pos > 0) memmove(conn->r_buf, conn->r_buf + pos, static_cast<size_t>(rest));
  conn->r_len = rest;
  conn->r_buf[rest] = '\0';
  // A line that fills the whole receive buffer can never complete.
  if (r == HTTP_PARSE_MORE && rest >= HTTP_RBUF_SIZE) return HTTP_PARSE_MALFORMED;
  return r;
}
