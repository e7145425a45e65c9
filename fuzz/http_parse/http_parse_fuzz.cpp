// Response parser fed through a fake connection: the first input byte picks
// how many bytes each "read" hands over and whether the body is a fixed
// buffer or a growing one; the rest is the wire. Checks the invariants the
// read loop and the connection reuse rely on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "mirova_http_request.h"
#include "mirova_log.h"

namespace {

constexpr long kGrowLimit = 8 << 20;  // keeps announced lengths within the fuzzer's memory

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_set_level(LOG_LEVEL_ERROR + 1);  // silence: every head line is logged at DEBUG
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = (data[0] & 0x7f) == 0x7f ? HTTP_RBUF_SIZE : (data[0] & 0x7f) + 1;
  const bool grow = data[0] & 0x80;
  data++;
  size--;

  std::unique_ptr<http_conn_t> conn(new http_conn_t);
  http_conn_t* c = conn.get();
  https_init(c, 0, 0);
  const long cap = grow ? 16 : 64;
  http_parse_begin(c, static_cast<char*>(malloc(cap)), cap, grow ? kGrowLimit : 0);

  size_t off = 0;
  int r = HTTP_PARSE_MORE;
  while (off < size && r == HTTP_PARSE_MORE) {
    size_t room = HTTP_RBUF_SIZE - static_cast<size_t>(c->r_len);
    check(room > 0);
    size_t n = piece < room ? piece : room;
    if (n > size - off) n = size - off;
    memcpy(c->r_buf + c->r_len, data + off, n);
    c->r_len += static_cast<long>(n);
    c->r_buf[c->r_len] = '\0';
    off += n;
    r = http_parse(c);
    check(r >= HTTP_PARSE_NO_LENGTH && r <= HTTP_PARSE_DONE);
    check(c->r_len >= 0 && c->r_len <= HTTP_RBUF_SIZE);
    check(c->body_len >= 0 && c->body_len < c->body_size);
    check(c->body[c->body_len] == '\0');
    check(grow || c->body_size == cap);
    check(!grow || c->body_size <= kGrowLimit);
  }
  if (r == HTTP_PARSE_DONE && grow) check(c->body_len == c->response.content_length);
  // A complete answer is a final one, and "done" means nothing of the input
  // is left over: left-overs would be read as the next answer.
  if (r == HTTP_PARSE_DONE || r == HTTP_PARSE_EXTRA) {
    check(c->header_end && c->response.status >= 200 && c->response.status <= 599);
    check((r == HTTP_PARSE_DONE) == (c->r_len == 0));
  }
  free(c->body);
  return 0;
}
