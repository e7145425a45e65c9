// Downloads into memory: the body buffer starts small and grows to the
// announced length (or with each chunk), so its size is not bounded by the
// first allocation.
#include "downloader.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

extern "C" int http_download_on(http_conn_t* conn, const char* url, download_chunk_t* chunk) {
  if (!conn || !url || !chunk) return -1;
  char* buf = static_cast<char*>(malloc(kInitialBody));
  if (!buf) {
    MV_LOGE("http_download malloc failed \r\n");
    return -1;
  }
  int ret = http_get_grow(conn, url, buf, kInitialBody);
  buf = conn->body;  // the block may have moved
  long len = conn->body_len;
  // The record must not point at a block the caller now owns or that is freed.
  conn->body = nullptr;
  conn->body_size = 0;
  conn->body_len = 0;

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

extern "C" int http_download(const char* url, download_chunk_t* chunk) {
  if (!url || !chunk) return -1;
  // About 12 KiB: fine on the sync thread's stack.
  http_conn_t conn;
  http_init(&conn, 1);
  int ret = http_download_on(&conn, url, chunk);
  http_close(&conn);
  return ret;
}

namespace {

// Makes conn ready to send to u: the open connection when it can carry
// another request to the same place, else a new one. 0 or a negative code.
int stream_connect(http_conn_t* c, const http_url_t& u) {
  https_begin_request(c);
  if (http_reusable(c) && c->url.https == u.https && strcmp(c->url.host, u.host) == 0 &&
      strcmp(c->url.port, u.port) == 0) {
    c->reusable = 0;  // until this answer has ended cleanly
    return 0;
  }
  int verify = c->tls.verify;
  long deadline_ms = c->deadline_ms;
  long long deadline_at = c->deadline_at;
  https_close(c);
  https_init(c, u.https, verify);
  c->deadline_ms = deadline_ms;
  c->deadline_at = deadline_at;
  return https_connect(c, u.host, u.port);
}

struct StreamResult {
  int status = -1;
  int code = 0;
  bool too_big = false;
  bool sink_stopped = false;
};

// Request and answer; the body goes to the sink through a buffer that is
// emptied after every parse step, so it never holds more than one read.
StreamResult stream_exchange(http_conn_t* c, const http_url_t& u, long max, http_body_sink sink, void* user) {
  StreamResult r;
  char req[1024];
  int n = snprintf(req, sizeof req,
                   "GET %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\n"
                   "Connection: Keep-Alive\r\n\r\n",
                   u.path, u.host, u.port);
  if (n < 0 || n >= static_cast<int>(sizeof req)) {
    r.code = HTTPS_ERR_REQUEST_SIZE;
    return r;
  }
  int w = https_write(c, req, n);
  if (w < n) {
    r.code = w;
    return r;
  }
  static thread_local char body[HTTP_RBUF_SIZE + 2];
  http_parse_begin(c, body, sizeof body, 0);
  long delivered = 0;
  for (;;) {
    int got = https_read(c, c->r_buf + c->r_len, static_cast<int>(HTTP_RBUF_SIZE - c->r_len));
    if (got == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (got <= 0) {
      r.code = got < 0 ? got : HTTPS_ERR_TRUNCATED;
      return r;
    }
    c->r_len += got;
    c->r_buf[c->r_len] = '\0';
    int parsed = http_parse(c);
    if (c->header_end && max > 0 && !c->response.chunked && c->response.content_length > max) {
      r.too_big = true;
      return r;
    }
    if (c->body_len > 0) {
      delivered += c->body_len;
      if (max > 0 && delivered > max) {
        r.too_big = true;
        return r;
      }
      // Only a 200 answer's body is the document.
      if (c->response.status == 200 && sink(c->body, c->body_len, user) != 0) {
        r.sink_stopped = true;
        return r;
      }
      c->body_len = 0;
    }
    if (parsed == HTTP_PARSE_MORE) continue;
    if (parsed == HTTP_PARSE_DONE || parsed == HTTP_PARSE_EXTRA) {
      c->reusable = parsed == HTTP_PARSE_DONE && c->r_len == 0 && c->response.close != 1 &&
                    !(c->url.https == 1 && mbedtls_ssl_check_pending(&c->tls.ssl));
      r.status = c->response.status;
      return r;
    }
    r.code = parsed == HTTP_PARSE_NO_LENGTH ? HTTPS_ERR_NO_LENGTH : HTTPS_ERR_MALFORMED;
    return r;
  }
}

struct GrowSink {
  char* data = nullptr;
  long len = 0;
  long cap = 0;
  bool no_memory = false;
};

int grow_sink(const char* data, long len, void* user) {
  GrowSink* g = static_cast<GrowSink*>(user);
  if (g->len + len + 1 > g->cap) {
    long want = g->cap ? g->cap + g->cap / 2 : kInitialBody;
    if (want < g->len + len + 1) want = g->len + len + 1;
    char* grown = static_cast<char*>(realloc(g->data, static_cast<size_t>(want)));
    if (!grown) {
      g->no_memory = true;
      return -1;
    }
    g->data = grown;
    g->cap = want;
  }
  memcpy(g->data + g->len, data, static_cast<size_t>(len));
  g->len += len;
  g->data[g->len] = '\0';
  return 0;
}

}  // namespace

extern "C" int http_download_stream(http_conn_t* conn, const char* url, long max, http_body_sink sink, void* user,
                                    int* too_big) {
  if (too_big) *too_big = 0;
  if (!conn || !url || !sink) return -1;
  http_url_t u{};
  int ret = parse_url(url, &u.https, u.host, u.port, u.path);
  if (ret == 0) ret = stream_connect(conn, u);
  if (ret != 0) {
    https_close(conn);
    char text[101];
    MV_LOGE("http_download %s: socket error: %s(%d) \r\n", loggable(url).c_str(),
            https_strerror(ret, text, sizeof text), ret);
    return -1;
  }
  StreamResult r = stream_exchange(conn, u, max, sink, user);
  // The record must not point at the stack buffer of the exchange.
  conn->body = nullptr;
  conn->body_size = 0;
  conn->body_len = 0;
  if (r.status == 200) {
    memcpy(conn->url.host, u.host, sizeof conn->url.host);
    memcpy(conn->url.port, u.port, sizeof conn->url.port);
    memcpy(conn->url.path, u.path, sizeof conn->url.path);
    if (!conn->reusable) https_close(conn);
    return 0;
  }
  https_close(conn);
  if (r.too_big) {
    if (too_big) *too_big = 1;
    MV_LOGE("http_download %s: body beyond the limit of %ld bytes \r\n", loggable(url).c_str(), max);
  } else if (r.status > 0) {
    MV_LOGE("http_get ret: %i \r\n", r.status);
  } else if (!r.sink_stopped) {
    char text[101];
    MV_LOGE("http_download %s: socket error: %s(%d) \r\n", loggable(url).c_str(),
            https_strerror(r.code, text, sizeof text), r.code);
  }
  return -1;
}

extern "C" int http_download_max_on(http_conn_t* conn, const char* url, long max, download_chunk_t* chunk,
                                    int* too_big) {
  if (!conn || !url || !chunk) return -1;
  GrowSink g;
  int ret = http_download_stream(conn, url, max, grow_sink, &g, too_big);
  if (ret == 0 && !g.data) ret = grow_sink("", 0, &g);  // an empty body is still a block
  if (ret != 0 || g.len > INT_MAX) {
    if (g.no_memory) MV_LOGE("http_download malloc failed \r\n");
    free(g.data);
    return -1;
  }
  chunk->memory = g.data;
  chunk->size = static_cast<int>(g.len);
  MV_LOGI("http_download url: %s size: %d \r\n", loggable(url).c_str(), chunk->size);
  return 0;
}
