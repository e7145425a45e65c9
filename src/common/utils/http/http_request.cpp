// HTTP/1.1 requests over the HTTPS transport: connection choice (reuse of a
// kept-alive connection to the same scheme, host and port), request writers
// and the read loop that feeds http_parse. A connection is reused only when
// its last answer ended exactly where the parser says it ends: bytes beyond
// it would otherwise be read as the next answer.
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "mirova_log.h"
#include "mirova_http_request.h"
#include "vexa_print.h"

namespace {

// Last failure of the streamed-request calls, for http_strerror.
std::atomic<int> g_error{0};

constexpr int kRequestSize = 1024;
constexpr int kHeadSize = 4096;
constexpr long kErrorTextSize = 256;

// The connection is open, its last answer ended exactly, and it has been
// quiet since.
bool idle_and_clean(http_conn_t* c) {
  int fd = c->tls.ssl_fd.fd;
  if (fd < 0 || !c->reusable) return false;
  if (c->url.https == 1 && mbedtls_ssl_check_pending(&c->tls.ssl)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  // An idle kept-alive connection has nothing to read: anything readable is
  // the peer's close (end of stream or a TLS alert), so open a new one.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

bool socket_reusable(http_conn_t* c, const http_url_t& u) {
  return c->url.https == u.https && strcmp(c->url.host, u.host) == 0 &&
         strcmp(c->url.port, u.port) == 0 && idle_and_clean(c);
}

// Parses url into *u and makes conn ready to send to it. Returns 0 or a
// negative code (the connection is then closed). reuse_log: the DEBUG line
// for a reused socket, or null.
int choose_connection(http_conn_t* c, const char* url, http_url_t* u, const char* reuse_log) {
  int ret = parse_url(url, &u->https, u->host, u->port, u->path);
  if (ret != 0) {
    https_close(c);
    return ret;
  }
  https_begin_request(c);
  if (socket_reusable(c, *u)) {
    if (reuse_log) MV_LOGD(reuse_log, c->tls.ssl_fd.fd);
    c->reusable = 0;  // until this request's answer has ended cleanly
    return 0;
  }
  int verify = c->tls.verify;
  long deadline_ms = c->deadline_ms;
  long long deadline_at = c->deadline_at;
  https_close(c);
  https_init(c, u->https, verify);
  c->deadline_ms = deadline_ms;
  c->deadline_at = deadline_at;
  ret = https_connect(c, u->host, u->port);
  if (ret != 0) https_close(c);
  return ret;
}

void remember_url(http_conn_t* c, const http_url_t& u) {
  memcpy(c->url.host, u.host, sizeof c->url.host);
  memcpy(c->url.port, u.port, sizeof c->url.port);
  memcpy(c->url.path, u.path, sizeof c->url.path);
}

// "socket error: <text>(<code>)" into the body buffer.
void error_text(http_conn_t* c, int code) {
  if (!c->body || c->body_size < 1) return;
  char text[101];
  https_strerror(code, text, sizeof text);
  long cap = c->body_size < kErrorTextSize ? c->body_size : kErrorTextSize;
  snprintf(c->body, static_cast<size_t>(cap), "socket error: %s(%d)", text, code);
  c->body_len = 0;
}

// After a complete answer: may the connection carry the next request?
void judge_reuse(http_conn_t* c, int parse_result) {
  c->reusable = parse_result == HTTP_PARSE_DONE && c->r_len == 0 && c->response.close != 1 &&
                !(c->url.https == 1 && mbedtls_ssl_check_pending(&c->tls.ssl));
}

// Reads until http_parse reports the end of the response. Returns 0 or a
// negative code. End of stream before the body is complete is a failure:
// the body would otherwise be silently short. Sets c->reusable.
int read_response(http_conn_t* c, bool text_log) {
  c->reusable = 0;
  for (;;) {
    int n = https_read(c, c->r_buf + c->r_len, static_cast<int>(HTTP_RBUF_SIZE - c->r_len));
    if (n == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (n < 0) return n;
    if (n == 0) return HTTPS_ERR_TRUNCATED;
    c->r_len += n;
    c->r_buf[c->r_len] = '\0';
    if (text_log) {
      MV_LOGD("read(%ld): |%s| \r\n", static_cast<long>(n), c->r_buf);
      MV_LOGD("read(%ld) ... \r\n", static_cast<long>(n));
    } else {
      MV_LOGD("read(%ld): %s \r\n", static_cast<long>(n), c->r_buf);
      MV_LOGD("read(%ld) \r\n", static_cast<long>(n));
    }
    int parsed = http_parse(c);
    switch (parsed) {
      case HTTP_PARSE_MORE: continue;
      case HTTP_PARSE_DONE:
      case HTTP_PARSE_EXTRA: judge_reuse(c, parsed); return 0;
      case HTTP_PARSE_NO_MEMORY: return HTTPS_ERR_NO_MEMORY;
      case HTTP_PARSE_NO_LENGTH: return HTTPS_ERR_NO_LENGTH;
      default: return HTTPS_ERR_MALFORMED;
    }
  }
}

// Chooses the connection for url and starts the answer in response; false,
// with the error text in the body, when no connection is ready.
bool begin_request(http_conn_t* c, const char* url, http_url_t* u, const char* reuse_log, char* response,
                   long size, long max) {
  int ret = choose_connection(c, url, u, reuse_log);
  http_parse_begin(c, response, size, max);
  if (ret != 0) {
    error_text(c, ret);
    return false;
  }
  return true;
}

// Sends a request of req_len bytes (as snprintf counted them into a
// kRequestSize buffer) and reads the answer; the status or -1.
int exchange(http_conn_t* c, const http_url_t& u, const char* req, int req_len, bool get_logs) {
  if (req_len < 0 || req_len >= kRequestSize) {  // a cut request would ask for something else
    https_close(c);
    error_text(c, HTTPS_ERR_REQUEST_SIZE);
    return -1;
  }
  int w = https_write(c, req, req_len);
  if (w < req_len) {
    https_close(c);
    error_text(c, w);
    return -1;
  }
  MV_LOGD("request: %s \r\n\r\n", req);
  int ret = read_response(c, get_logs);
  if (ret != 0) {
    https_close(c);
    error_text(c, ret);
    return -1;
  }
  if (c->reusable) remember_url(c, u);
  else https_close(c);
  MV_LOGD("status: %d \r\n", c->response.status);
  MV_LOGD("cookie: %s \r\n", c->response.cookie);
  MV_LOGD("location: %s \r\n", c->response.location);
  MV_LOGD("referrer: %s \r\n", c->response.referrer);
  MV_LOGD("length: %ld \r\n", c->response.content_length);
  MV_LOGD("body: %ld \r\n", c->body_len);
  return c->response.status;
}

int get(http_conn_t* c, const char* url, char* response, long size, long max) {
  if (!c || !url || !response) {
    MV_LOGE("hi is NULL or url is NULL or response is NULL return -1\r\n");
    return -1;
  }
  if (size < 1) return -1;
  http_url_t u{};
  if (!begin_request(c, url, &u, nullptr, response, size, max)) return -1;
  char req[kRequestSize];
  int n = snprintf(req, sizeof req,
                   "GET %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\n"
                   "Connection: Keep-Alive\r\n%.*s\r\n",
                   u.path, u.host, u.port, static_cast<int>(sizeof c->request.cookie - 1),
                   c->request.cookie);
  return exchange(c, u, req, n, true);
}

// Writes all of buf; on a short write closes and records the code.
bool write_all(http_conn_t* c, const char* buf, int len) {
  int w = https_write(c, buf, len);
  if (w >= len) return true;
  https_close(c);
  g_error = w;
  return false;
}

}  // namespace

extern "C" int http_init(http_conn_t* conn, int verify) { return https_init(conn, 0, verify); }

extern "C" int http_close(http_conn_t* conn) { return https_close(conn); }

extern "C" int http_get(http_conn_t* conn, const char* url, char* response, long size) {
  return get(conn, url, response, size, 0);
}

extern "C" int http_get_grow(http_conn_t* conn, const char* url, char* response, long size) {
  return get(conn, url, response, size, LONG_MAX);
}

extern "C" int http_post(http_conn_t* conn, const char* url, const char* data, char* response,
                         long size) {
  if (!conn || !url || !data || !response || size < 1) return -1;
  http_url_t u{};
  if (!begin_request(conn, url, &u, "socket reuse: %d \r\n", response, size, 0)) return -1;
  char req[kRequestSize];
  int n = snprintf(req, sizeof req,
                   "POST %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\n"
                   "Connection: Keep-Alive\r\nAccept: */*\r\n"
                   "Content-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n"
                   "%.*s\r\n%s",
                   u.path, u.host, u.port, static_cast<int>(strlen(data)),
                   static_cast<int>(sizeof conn->request.cookie - 1), conn->request.cookie, data);
  return exchange(conn, u, req, n, false);
}

extern "C" int http_open(http_conn_t* conn, const char* url) {
  if (!conn || !url) {
    g_error = HTTPS_ERR_BAD_ARG;
    return -1;
  }
  http_url_t u{};
  int ret = choose_connection(conn, url, &u, "socket reuse: %d \n");
  if (ret != 0) {
    g_error = ret;
    return -1;
  }
  remember_url(conn, u);
  return 0;
}

extern "C" int http_write_header(http_conn_t* conn) {
  if (!conn) return -1;
  const http_header_t& q = conn->request;
  // Caller-filled fields may lack a terminating zero: bound every one.
  auto f = [](const char* s, size_t cap) { return static_cast<int>(strnlen(s, cap)); };
  char head[kHeadSize];
  int n = snprintf(head, sizeof head,
                   "%.*s %s HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: %s:%s\r\n"
                   "Content-Type: %.*s\r\n",
                   f(q.method, sizeof q.method), q.method, conn->url.path, conn->url.host,
                   conn->url.port, f(q.content_type, sizeof q.content_type), q.content_type);
  auto add = [&](const char* fmt, int width, const char* s) {
    if (n >= 0 && n < kHeadSize) n += snprintf(head + n, sizeof head - n, fmt, width, s);
  };
  if (q.referrer[0]) add("Referer: %.*s\r\n", f(q.referrer, sizeof q.referrer), q.referrer);
  if (n >= 0 && n < kHeadSize) {
    n += q.chunked == 1 ? snprintf(head + n, sizeof head - n, "Transfer-Encoding: chunked\r\n")
                        : snprintf(head + n, sizeof head - n, "Content-Length: %ld\r\n",
                                   q.content_length);
  }
  if (n >= 0 && n < kHeadSize) {
    n += snprintf(head + n, sizeof head - n, "%s",
                  q.close == 1 ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n");
  }
  if (q.cookie[0]) add("Cookie: %.*s\r\n", f(q.cookie, sizeof q.cookie), q.cookie);
  add("%.*s", 2, "\r\n");
  if (n < 0 || n >= kHeadSize) {
    https_close(conn);
    g_error = HTTPS_ERR_REQUEST_SIZE;
    return -1;
  }
  vexa_printf("%s", head);
  return write_all(conn, head, n) ? 0 : -1;
}

extern "C" int http_write(http_conn_t* conn, const char* data, int len) {
  if (!conn || !data || len <= 0) return -1;
  if (conn->request.chunked == 1) {
    char line[24];
    int n = snprintf(line, sizeof line, "%x\r\n", static_cast<unsigned>(len));
    if (!write_all(conn, line, n) || !write_all(conn, data, len) || !write_all(conn, "\r\n", 2))
      return -1;
    return len;
  }
  return write_all(conn, data, len) ? len : -1;
}

extern "C" int http_write_end(http_conn_t* conn) {
  if (!conn) return -1;
  const char* end = conn->request.chunked == 1 ? "0\r\n\r\n" : "\r\n\r\n";
  int n = static_cast<int>(strlen(end));
  return write_all(conn, end, n) ? n : -1;
}

extern "C" int http_read_chunked(http_conn_t* conn, char* response, long size) {
  if (!conn || !response || size < 1) {
    g_error = HTTPS_ERR_BAD_ARG;
    return -1;
  }
  http_parse_begin(conn, response, size, 0);
  int ret = read_response(conn, false);
  if (ret != 0) {
    https_close(conn);
    g_error = ret;
    return -1;
  }
  if (!conn->reusable) https_close(conn);
  return conn->response.status;
}

extern "C" int http_reusable(http_conn_t* conn) { return conn && idle_and_clean(conn) ? 1 : 0; }

extern "C" void http_strerror(char* buf, int len) {
  if (buf && len > 0) https_strerror(g_error.load(), buf, static_cast<size_t>(len));
}
