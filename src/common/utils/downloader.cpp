// One download per connection: the body buffer starts small and grows to
// the announced length (or with each chunk), so its size is not bounded by
// the first allocation.
#include "downloader.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "mirova_log.h"
#include "mirova_http_request.h"

namespace {

// Large enough for the error text that http_get_grow leaves behind.
constexpr long kInitialBody = 4096;

// The URL as the log shows it: control bytes as \xNN, so that a crafted URL
// cannot forge log lines.
std::string loggable(const char* url) {
  std::string out;
  for (const char* p = url; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

extern "C" int http_download(const char* url, download_chunk_t* chunk) {
  if (!url || !chunk) return -1;
  // About 12 KiB: fine on the sync thread's stack.
  http_conn_t conn;
  http_init(&conn, 1);
  char* buf = static_cast<char*>(malloc(kInitialBody));
  if (!buf) {
    http_close(&conn);
    MV_LOGE("http_download malloc failed \r\n");
    return -1;
  }
  int ret = http_get_grow(&conn, url, buf, kInitialBody);
  buf = conn.body;  // the block may have moved
  long len = conn.body_len;
  http_close(&conn);

  if (ret == 200 && len <= INT_MAX) {
    chunk->memory = buf;
    chunk->size = static_cast<int>(len);
    MV_LOGI("http_download url: %s size: %d \r\n", loggable(url).c_str(), chunk->size);
    return 0;
  }
  MV_LOGE("http_get ret: %i \r\n", ret);
  if (ret == -1) MV_LOGE("http_download %s: %s \r\n", loggable(url).c_str(), buf);
  free(buf);
  return -1;
}
