// Transport layer: handle, options, connection and request sending.
#include <string.h>

#include "core_guard.h"
#include "core_http.h"
#include "core_http_guard.h"
#include "core_http_internal.h"
#include "core_log.h"
#include "core_string.h"
#include "vexa_state.h"

namespace core_http {

// Admits one transport call: once core_http_deinit has cleared core_exec_enabled it returns
// STATE_HANDLE_RELEASING, otherwise it counts the call under data_mutex. Each successful call must
// be paired with exactly one exec_dec.
int32_t exec_inc(core_http_handle_t *h) {
  core::mutex_guard lock(h->sysdep, h->data_mutex);
  if (h->core_exec_enabled == 0) return STATE_HANDLE_RELEASING;
  h->core_exec_count++;
  return STATE_SUCCESS;
}

// Ends a call admitted by exec_inc by lowering the count under the same data_mutex.
void exec_dec(core_http_handle_t *h) {
  core::mutex_guard lock(h->sysdep, h->data_mutex);
  h->core_exec_count--;
}

// Measures time from *start. If the clock went back, *start is pulled down to now. For example,
// start 1000 and now 900 sets start to 900 and returns 0, where plain subtraction would wrap to a
// huge value. Start 1000 and now 1500 returns 500.
uint64_t elapsed_ms(const vexa_sysdep_portfile_t *sysdep, uint64_t *start) {
  uint64_t now = sysdep->core_sysdep_time();
  if (now < *start) *start = now;
  return now - *start;
}

// Takes send_mutex before recv_mutex, the same order used by core_http_connect, core_http_send and
// core_http_disconnect. Clearing the response means a later reuse check does not find a stale
// pending flag.
void drop_connection(core_http_handle_t *h, void *seen, const char *line) {
  if (line != nullptr) core_log(h->sysdep, STATE_HTTP_LOG_NETWORK_ERROR, line);
  core::mutex_guard send_lock(h->sysdep, h->send_mutex);
  core::mutex_guard recv_lock(h->sysdep, h->recv_mutex);
  // A connection made by core_http_connect after the failing write has a different handle, so it
  // is left alone.
  if (h->network_handle != nullptr && h->network_handle == seen) {
    h->sysdep->core_sysdep_network_deinit(&h->network_handle);
  }
  h->response = core_http_response_t{};
}

}  // namespace core_http

using core_http::exec_dec;
using core_http::exec_inc;
using core_http::net_status;

namespace {

const char kSendFailed[] = "HTTP network error when sending data, disconnect\r\n";

// The shortest receive the port allows: it only looks at what has arrived.
constexpr uint32_t kReuseProbeMs = 1;

// Writes all of buf on the connection; the caller holds send_mutex.
int32_t _core_http_write(core_http_handle_t *h, const uint8_t *buf, uint32_t len, bool *drop, void **seen) {
  // The caller holds send_mutex, so network_handle cannot be replaced between this check and the
  // send.
  if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
  *seen = h->network_handle;
  int32_t res = h->sysdep->core_sysdep_network_send(h->network_handle, buf, len, h->send_timeout_ms, nullptr);
  if (res < 0) {
    *drop = true;
    // Only a negative result marks the connection for dropping. Port codes pass through net_status
    // unchanged.
    return net_status(res, STATE_SYS_NETWORK_SEND_FAILED);
  }
  if (static_cast<uint32_t>(res) != len) {
    // Half a request on the wire: the stream is no longer usable.
    *drop = true;
    return STATE_SYS_NETWORK_SEND_TIMEOUT;
  }
  return STATE_SUCCESS;
}

// Logs the request head one line at a time, each line with its CR LF. For "GET / HTTP/1.1\r\nHost:
// h\r\n\r\n" the loop logs pieces of 16, 9 and 2 bytes, the last being the blank line. A tail
// without CR LF is logged to its end.
void _core_http_log_head(core_http_handle_t *h, const char *head) {
  const char *line = head;
  while (*line != '\0') {
    const char *end = strstr(line, "\r\n");
    uint32_t len = end != nullptr ? static_cast<uint32_t>(end - line) + 2 : static_cast<uint32_t>(strlen(line));
    // len is passed by address as the precision for %.*s, so only this line is printed.
    core_log3(h->sysdep, STATE_HTTP_LOG_SEND_HEADER, "%s %.*s", ">", &len, line);
    line += len;
  }
}

}  // namespace

extern "C" {

// Returns null when no portfile is installed or when allocating the handle or any of its three
// mutexes fails. Every timeout and buffer limit starts at its CORE_HTTP_DEFAULT_ value, and long
// connections are on.
void *core_http_init(void) {
  const vexa_sysdep_portfile_t *sysdep = vexa_sysdep_get_portfile();
  if (sysdep == nullptr) return nullptr;
  auto h = core::block<core_http_handle_t>::alloc(sysdep, 1, CORE_HTTP_MODULE_NAME);
  if (!h) return nullptr;
  h->sysdep = sysdep;
  h->connect_timeout_ms = CORE_HTTP_DEFAULT_CONNECT_TIMEOUT_MS;
  h->send_timeout_ms = CORE_HTTP_DEFAULT_SEND_TIMEOUT_MS;
  h->recv_timeout_ms = CORE_HTTP_DEFAULT_RECV_TIMEOUT_MS;
  h->auth_timeout_ms = CORE_HTTP_DEFAULT_AUTH_TIMEOUT_MS;
  h->deinit_timeout_ms = CORE_HTTP_DEFAULT_DEINIT_TIMEOUT_MS;
  h->header_line_max = CORE_HTTP_DEFAULT_HEADER_LINE_MAX;
  h->body_buffer_max = CORE_HTTP_DEFAULT_BODY_BUFFER_MAX;
  h->long_connection = 1;
  h->exec_enabled = 1;
  h->core_exec_enabled = 1;
  core::owned_mutex data(sysdep), send(sysdep), recv(sysdep);
  if (!data || !send || !recv) return nullptr;
  h->data_mutex = data.release();
  h->send_mutex = send.release();
  h->recv_mutex = recv.release();
  return h.release();
}

int32_t core_http_setopt(void *handle, vexa_http_option_t option, void *data) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr || data == nullptr) return STATE_USER_INPUT_NULL;
  // Options above VEXA_HTTPOPT_RECV_HANDLER are refused before the handle is touched. data must be
  // non-null for every option, including the handler ones.
  if (static_cast<uint32_t>(option) > VEXA_HTTPOPT_RECV_HANDLER) return STATE_USER_INPUT_OUT_OF_RANGE;
  int32_t res = exec_inc(h);
  if (res < 0) return res;
  {
    core::mutex_guard lock(h->sysdep, h->data_mutex);
    switch (option) {
      case VEXA_HTTPOPT_HOST:
        res = core_strdup(h->sysdep, &h->host, static_cast<const char *>(data), CORE_HTTP_MODULE_NAME);
        break;
      case VEXA_HTTPOPT_PORT:
        // PORT reads a uint16_t. The timeout and buffer options below read a uint32_t, so the
        // caller's variable must have that exact width.
        h->port = *static_cast<uint16_t *>(data);
        break;
      case VEXA_HTTPOPT_NETWORK_CRED: {
        // The old credential is freed before the new one is allocated. If that allocation fails,
        // the handle is left with no credential at all.
        if (h->cred != nullptr) {
          h->sysdep->core_sysdep_free(h->cred);
          h->cred = nullptr;
        }
        auto cred = core::block<vexa_sysdep_network_cred_t>::alloc(h->sysdep, 1, CORE_HTTP_MODULE_NAME);
        if (!cred) {
          res = STATE_SYS_NO_MEMORY;
          break;
        }
        // A byte copy of the struct: any pointers it holds are copied as they are, not duplicated.
        memcpy(cred.get(), data, sizeof(vexa_sysdep_network_cred_t));
        h->cred = cred.release();
        break;
      }
      case VEXA_HTTPOPT_CONNECT_TIMEOUT_MS:
        h->connect_timeout_ms = *static_cast<uint32_t *>(data);
        break;
      case VEXA_HTTPOPT_SEND_TIMEOUT_MS:
        h->send_timeout_ms = *static_cast<uint32_t *>(data);
        break;
      case VEXA_HTTPOPT_RECV_TIMEOUT_MS:
        h->recv_timeout_ms = *static_cast<uint32_t *>(data);
        break;
      case VEXA_HTTPOPT_DEINIT_TIMEOUT_MS:
        h->deinit_timeout_ms = *static_cast<uint32_t *>(data);
        break;
      case VEXA_HTTPOPT_HEADER_BUFFER_LEN:
        h->header_line_max = *static_cast<uint32_t *>(data);
        break;
      case VEXA_HTTPOPT_BODY_BUFFER_LEN:
        h->body_buffer_max = *static_cast<uint32_t *>(data);
        break;
      case VEXA_HTTPOPT_EVENT_HANDLER:
        // For the handler options, data is the function pointer itself, not the address of a
        // variable holding it.
        h->event_handler = reinterpret_cast<vexa_http_event_handler_t>(data);
        break;
      case VEXA_HTTPOPT_USERDATA:
        h->core_userdata = data;
        break;
      case VEXA_HTTPOPT_RECV_HANDLER:
        h->core_recv_handler = reinterpret_cast<vexa_http_recv_handler_t>(data);
        break;
      default:
        res = STATE_USER_INPUT_OUT_OF_RANGE;
        break;
    }
  }
  exec_dec(h);
  return res;
}

// Holds send_mutex and recv_mutex for the whole connect, so no send or receive can use a half-made
// connection. The old connection is closed first, so on any later failure network_handle stays
// null.
int32_t core_http_connect(void *handle) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return STATE_USER_INPUT_NULL;
  int32_t res = exec_inc(h);
  if (res < 0) return res;
  auto done = core::make_scope_exit([h] { exec_dec(h); });

  const vexa_sysdep_portfile_t *s = h->sysdep;
  core::mutex_guard send_lock(s, h->send_mutex);
  core::mutex_guard recv_lock(s, h->recv_mutex);
  if (h->network_handle != nullptr) s->core_sysdep_network_deinit(&h->network_handle);
  h->response = core_http_response_t{};

  // Snapshot of the options, which setopt changes under data_mutex.
  core::block<char> host(s, nullptr);
  uint16_t port;
  uint32_t connect_timeout;
  vexa_sysdep_network_cred_t cred;
  bool has_cred;
  {
    core::mutex_guard lock(s, h->data_mutex);
    // Returning here leaves the handle disconnected, because the old connection was already closed
    // above.
    if (h->host == nullptr) return STATE_USER_INPUT_HOST_MISSING;
    char *copy = nullptr;
    if (core_strdup(s, &copy, h->host, CORE_HTTP_MODULE_NAME) < 0) return STATE_SYS_NO_MEMORY;
    host = core::block<char>(s, copy);
    port = h->port;
    connect_timeout = h->connect_timeout_ms;
    has_cred = h->cred != nullptr;
    if (has_cred) cred = *h->cred;
  }

  void *nh = s->core_sysdep_network_init();
  if (nh == nullptr) return STATE_SYS_NO_MEMORY;
  // Until dismissed, every early return below releases the new network handle.
  auto release = core::make_scope_exit([s, &nh] { s->core_sysdep_network_deinit(&nh); });

  core_sysdep_socket_type_t type = CORE_SYSDEP_SOCKET_TCP_CLIENT;
  if ((res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_SOCKET_TYPE, &type)) < 0 ||
      (res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_HOST, host.get())) < 0 ||
      (res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_PORT, &port)) < 0 ||
      (res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_CONNECT_TIMEOUT_MS, &connect_timeout)) < 0) {
    return net_status(res, STATE_SYS_NETWORK_SETOPT_FAILED);
  }
  // The credential is applied only if one was set. Without it the connection is plain TCP as
  // configured by the port.
  if (has_cred && (res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_CRED, &cred)) < 0) {
    return net_status(res, STATE_SYS_NETWORK_CRED_FAILED);
  }
  if ((res = s->core_sysdep_network_establish(nh)) < 0) return net_status(res, STATE_SYS_NETWORK_ESTABLISH_FAILED);
  // The connection is published only after establish succeeded.
  release.dismiss();
  h->network_handle = nh;
  return STATE_SUCCESS;
}

// Always writes a Content-Length header, 0 when there is no content. With method "POST", path
// "/a", host "h", an empty header and 5 content bytes, the head is "POST /a HTTP/1.1\r\nHost:
// h\r\nContent-Length: 5\r\n\r\n" followed by the body.
int32_t core_http_send(void *handle, const core_http_request_t *request) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr || request == nullptr || request->method == nullptr || request->path == nullptr) {
    return STATE_USER_INPUT_NULL;
  }
  int32_t res = exec_inc(h);
  if (res < 0) return res;
  auto done = core::make_scope_exit([h] { exec_dec(h); });
  const vexa_sysdep_portfile_t *s = h->sysdep;

  // A null content counts as empty, even if content_len is set.
  uint32_t content_len = request->content != nullptr ? request->content_len : 0;
  // Eleven bytes hold the largest uint32_t, 4294967295 (ten digits), plus the NUL.
  char len_text[11] = {0};
  core_uint2str(content_len, len_text, nullptr);
  core::block<char> head;
  {
    core::mutex_guard lock(s, h->data_mutex);
    if (h->host == nullptr) return STATE_USER_INPUT_HOST_MISSING;
    const char *args[] = {request->method, request->path, h->host, request->header, len_text};
    char *text = nullptr;
    res = core_sprintf(s, &text, "%s %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %s\r\n\r\n", args, 5,
                       CORE_HTTP_MODULE_NAME);
    if (res < 0) return res;
    head = core::block<char>(s, text);
  }

  bool drop = false;
  void *seen = nullptr;
  {
    // send_mutex covers both writes, so head and body of two concurrent requests cannot interleave
    // on the wire.
    core::mutex_guard send_lock(s, h->send_mutex);
    if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
    {
      core::mutex_guard recv_lock(s, h->recv_mutex);
      // The response state is reset and marked pending before any byte goes out, so a receiver
      // always reads the answer as part of this exchange.
      h->response = core_http_response_t{};
      h->response.pending = 1;
    }
    _core_http_log_head(h, head.get());
    res = _core_http_write(h, reinterpret_cast<const uint8_t *>(head.get()), static_cast<uint32_t>(strlen(head.get())),
                           &drop, &seen);
    if (res == STATE_SUCCESS && content_len > 0) {
      core_log_hexdump(STATE_HTTP_LOG_SEND_BODY, '>', request->content, content_len);
      res = _core_http_write(h, request->content, content_len, &drop, &seen);
    }
  }
  // drop_connection takes send_mutex itself, so it runs only after the block above has released
  // it.
  if (drop) core_http::drop_connection(h, seen, kSendFailed);
  return res;
}

// With reuse 0, or with a connection whose last answer was not read to its end, this always
// reconnects.
int32_t core_http_reuse_or_connect(void *handle, uint8_t reuse) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return STATE_USER_INPUT_NULL;
  if (reuse != 0) {
    core::mutex_guard recv_lock(h->sysdep, h->recv_mutex);
    if (h->network_handle != nullptr && h->response.pending == 0) {
      // Anything already waiting (bytes after the last answer, or the end of
      // the stream) would be read as the next answer: only a quiet
      // connection is kept.
      uint8_t byte;
      // A return of 0 means nothing arrived within 1 ms. Data, end of stream or an error all lead
      // to a fresh connect, which also discards any byte this probe consumed.
      if (h->sysdep->core_sysdep_network_recv(h->network_handle, &byte, 1, kReuseProbeMs, nullptr) == 0) {
        return STATE_SUCCESS;
      }
    }
  }
  return core_http_connect(h);
}

// Takes send_mutex then recv_mutex, like drop_connection, but closes whatever connection is
// current.
void core_http_disconnect(void *handle) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return;
  core::mutex_guard send_lock(h->sysdep, h->send_mutex);
  core::mutex_guard recv_lock(h->sysdep, h->recv_mutex);
  if (h->network_handle != nullptr) h->sysdep->core_sysdep_network_deinit(&h->network_handle);
  h->response = core_http_response_t{};
}

int32_t core_http_connected(void *handle) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return 0;
  // recv_mutex is enough, because every change to network_handle is made while holding it.
  core::mutex_guard recv_lock(h->sysdep, h->recv_mutex);
  return h->network_handle != nullptr ? 1 : 0;
}

// The caller's variable is cleared first. After core_exec_enabled is set to 0, every new transport
// call gets STATE_HANDLE_RELEASING, and then the connection, strings, credential, mutexes and
// handle are freed.
int32_t core_http_deinit(void **handle) {
  if (handle == nullptr || *handle == nullptr) return STATE_USER_INPUT_NULL;
  auto *h = static_cast<core_http_handle_t *>(*handle);
  const vexa_sysdep_portfile_t *s = h->sysdep;
  *handle = nullptr;
  {
    core::mutex_guard lock(s, h->data_mutex);
    h->core_exec_enabled = 0;
  }
  if (h->network_handle != nullptr) s->core_sysdep_network_deinit(&h->network_handle);
  if (h->host != nullptr) s->core_sysdep_free(h->host);
  if (h->cred != nullptr) s->core_sysdep_free(h->cred);
  s->core_sysdep_mutex_deinit(&h->data_mutex);
  s->core_sysdep_mutex_deinit(&h->send_mutex);
  s->core_sysdep_mutex_deinit(&h->recv_mutex);
  s->core_sysdep_free(h);
  return STATE_SUCCESS;
}

}  // extern "C"
