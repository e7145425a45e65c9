// HTTP/1.1 response parser: status line, the few fields that matter, and
// fixed-length or chunked bodies. Works on the record's receive buffer only;
// it never reads the socket, so a fake connection can drive it.
//
// Framing follows the letter of HTTP/1.1: a head whose length is ambiguous
// (two different lengths, a length next to chunked coding, a coding other
// than chunked) is malformed, since a peer or proxy that reads it another way
// would see another answer on the same connection. Interim 1xx heads are
// skipped, and a chunked body ends only after its trailer's blank line, so
// nothing of this answer is left to be taken for the next one.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "mirova_log.h"
#include "mirova_http_request.h"

namespace {

constexpr int kTokenSize = 256;
// Response content_length before a Content-Length field was seen.
constexpr long kLengthUnknown = -1;
// chunk_left while a chunk-size line, or the trailer after the last chunk, is expected.
constexpr long kSizeLine = -1;
constexpr long kTrailer = -2;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A field-name character ("token" of HTTP).
bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

const char* find_crlf(const char* p, long n) {
  for (long i = 0; i + 1 < n; i++) {
    if (p[i] == '\r' && p[i + 1] == '\n') return p + i;
  }
  return nullptr;
}

void copy_field(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// A decimal Content-Length in [b, e): digits only, no sign, no overflow.
bool parse_length(const char* b, const char* e, long* out) {
  if (b == e) return false;
  long v = 0;
  for (; b < e; b++) {
    if (!is_digit(*b)) return false;
    int d = *b - '0';
    if (v > (LONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool equals_ci(const char* b, const char* e, const char* word) {
  size_t n = static_cast<size_t>(e - b);
  return n == strlen(word) && strncasecmp(b, word, n) == 0;
}

// Calls fn(begin, end) for every element of a comma-separated field value,
// blanks trimmed; stops with false as soon as fn does.
template <typename Fn>
bool each_element(const char* value, Fn fn) {
  const char* p = value;
  for (;;) {
    const char* end = p + strcspn(p, ",");
    const char* b = p;
    const char* e = end;
    while (b < e && is_blank(*b)) b++;
    while (e > b && is_blank(e[-1])) e--;
    if (!fn(b, e)) return false;
    if (*end == '\0') return true;
    p = end + 1;
  }
}

// "HTTP/1.x 200 reason": sets the status and the version's connection default.
int status_line(http_conn_t* c, const char* line) {
  const char* p = line;
  if (strncmp(p, "HTTP/", 5) != 0 || p[5] != '1' || p[6] != '.' || !is_digit(p[7]) || p[8] != ' ')
    return HTTP_PARSE_MALFORMED;
  p += 9;
  if (!is_digit(p[0]) || !is_digit(p[1]) || !is_digit(p[2]) || (p[3] != ' ' && p[3] != '\0'))
    return HTTP_PARSE_MALFORMED;
  int status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  if (status < 100 || status > 599) return HTTP_PARSE_MALFORMED;
  c->response.status = status;
  c->http10 = line[7] == '0';
  return 1;
}

// One "name: value" line of the head.
int field_line(http_conn_t* c, const char* line) {
  // A continuation line (obsolete folding) could hide a framing field.
  const char* colon = strchr(line, ':');
  if (!colon || colon == line) return HTTP_PARSE_MALFORMED;
  for (const char* n = line; n < colon; n++) {
    if (!is_tchar(*n)) return HTTP_PARSE_MALFORMED;
  }
  const char* value = colon + 1;
  auto named = [&](const char* name) { return equals_ci(line, colon, name); };
  http_header_t* r = &c->response;
  char word[kTokenSize];
  if (named("set-cookie") || named("location")) {
    // Only the first word of the value is kept.
    if (!strtoken(value, word, sizeof word)) word[0] = '\0';
    if (named("set-cookie")) copy_field(r->cookie, sizeof r->cookie, word);
    else copy_field(r->location, sizeof r->location, word);
  } else if (named("content-length")) {
    // Repeats (in one field or several) must all agree.
    bool ok = each_element(value, [&](const char* b, const char* e) {
      long v = 0;
      if (!parse_length(b, e, &v)) return false;
      if (r->content_length != kLengthUnknown && r->content_length != v) return false;
      r->content_length = v;
      return true;
    });
    if (!ok) return HTTP_PARSE_MALFORMED;
  } else if (named("transfer-encoding")) {
    // Chunked, once, is the only coding this client can take apart.
    bool ok = each_element(value, [&](const char* b, const char* e) {
      if (r->chunked || !equals_ci(b, e, "chunked")) return false;
      r->chunked = 1;
      return true;
    });
    if (!ok) return HTTP_PARSE_MALFORMED;
  } else if (named("connection")) {
    each_element(value, [&](const char* b, const char* e) {
      if (equals_ci(b, e, "close")) r->close = 1;
      else if (equals_ci(b, e, "keep-alive")) c->keep_alive = 1;
      return true;
    });
  }
  return 1;
}

// Response fields back to "no head seen yet".
void reset_response(http_conn_t* c) {
  http_header_t* r = &c->response;
  r->status = 0;
  r->content_length = kLengthUnknown;
  r->chunked = 0;
  r->close = 0;
  r->location[0] = '\0';
  r->cookie[0] = '\0';
  c->http10 = 0;
  c->keep_alive = 0;
  c->chunk_left = 0;
  c->header_end = 0;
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

  if (size == 0) {  // last chunk: the trailer and its blank line follow
    c->chunk_left = kTrailer;
    return HTTP_PARSE_MORE;
  }
  if (c->response.content_length > LONG_MAX - size) return HTTP_PARSE_MALFORMED;
  c->response.content_length += size;
  if (!reserve_body(c, c->response.content_length, true)) return HTTP_PARSE_NO_MEMORY;
  c->chunk_left = size;
  return HTTP_PARSE_MORE;
}

int on_header_end(http_conn_t* c) {
  http_header_t* r = &c->response;
  if (r->status < 200) {  // interim answer: the real one follows
    MV_LOGD("interim answer %d skipped\r\n", r->status);
    if (r->status == 101) return HTTP_PARSE_MALFORMED;  // no protocol switch was asked for
    reset_response(c);
    return HTTP_PARSE_MORE;
  }
  c->header_end = 1;
  MV_LOGD("header_end .... \r\n");
  // Without "keep-alive" an HTTP/1.0 server closes after its answer.
  if (c->http10 && !c->keep_alive) r->close = 1;
  // Both framings at once: a sign of smuggling, whichever one is meant.
  if (r->chunked && r->content_length != kLengthUnknown) return HTTP_PARSE_MALFORMED;
  if (r->status == 204 || r->status == 304) {  // never carry a body
    r->chunked = 0;
    r->content_length = 0;
    c->chunk_left = 0;
    return HTTP_PARSE_MORE;
  }
  if (r->chunked) {
    r->content_length = 0;
    c->chunk_left = kSizeLine;
    return HTTP_PARSE_MORE;
  }
  if (r->content_length == kLengthUnknown) return HTTP_PARSE_NO_LENGTH;
  c->chunk_left = r->content_length;
  return reserve_body(c, r->content_length, false) ? HTTP_PARSE_MORE : HTTP_PARSE_NO_MEMORY;
}

// Head lines up to the blank line that ends the (final) head.
int parse_head(http_conn_t* c, char* p, long n, long* pos) {
  char* eol = const_cast<char*>(find_crlf(p, n));
  if (!eol) return HTTP_PARSE_MORE;
  long line_len = eol - p;
  if (line_len == 0) {
    if (c->response.status == 0) return HTTP_PARSE_MALFORMED;  // no status line
    *pos += 2;
    return on_header_end(c);
  }
  *pos += line_len + 2;
  *eol = '\0';
  MV_LOGD("header: %s(%ld)\r\n", p, line_len);
  return http_header(c, p) == 1 ? HTTP_PARSE_MORE : HTTP_PARSE_MALFORMED;
}

// The chunked body after its head: size lines, data, the CR LF after each
// chunk's data, and the trailer. Returns HTTP_PARSE_MORE to go on.
int parse_chunked(http_conn_t* c, const char* p, long n, long* pos, bool* starved) {
  long used = 0;
  if (c->chunk_left == kSizeLine) {
    int r = parse_chunk_size(c, p, n, &used);
    *pos += used;
    *starved = used == 0;
    return r;
  }
  if (c->chunk_left == kTrailer) {
    const char* eol = find_crlf(p, n);
    *starved = !eol;
    if (!eol) return HTTP_PARSE_MORE;
    *pos += (eol - p) + 2;
    if (eol == p) {  // the blank line: the body is complete
      c->response.chunked = 0;
      c->chunk_left = 0;
    }
    return HTTP_PARSE_MORE;  // trailer fields are not used
  }
  // The line end that closes a chunk's data.
  *starved = n < 2;
  if (n < 2) return HTTP_PARSE_MORE;
  if (p[0] != '\r' || p[1] != '\n') return HTTP_PARSE_MALFORMED;
  *pos += 2;
  c->chunk_left = kSizeLine;
  return HTTP_PARSE_MORE;
}

// Runs the parser over buf[0..len); *pos advances over what was consumed.
int parse_from(http_conn_t* c, char* buf, long len, long* pos) {
  for (;;) {
    char* p = buf + *pos;
    long n = len - *pos;
    if (!c->header_end) {
      long before = *pos;
      int r = parse_head(c, p, n, pos);
      if (r != HTTP_PARSE_MORE || *pos == before) return r;
      continue;
    }
    if (c->response.chunked && c->chunk_left <= 0) {
      bool starved = false;
      int r = parse_chunked(c, p, n, pos, &starved);
      if (r != HTTP_PARSE_MORE || starved) return r;
      continue;
    }
    if (c->chunk_left <= 0) return n > 0 ? HTTP_PARSE_EXTRA : HTTP_PARSE_DONE;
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
  if (!conn || !line) return HTTP_PARSE_MALFORMED;
  return conn->response.status == 0 ? status_line(conn, line) : field_line(conn, line);
}

extern "C" void http_parse_begin(http_conn_t* conn, char* buf, long size, long max) {
  reset_response(conn);
  conn->r_len = 0;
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
