// Response reader: header lines one byte at a time within the receive
// time-out, then the body in pieces of at most body_buffer_max bytes.
#include <string.h>

#include "core_guard.h"
#include "core_http.h"
#include "core_http_guard.h"
#include "core_http_internal.h"
#include "core_http_line.h"
#include "core_log.h"
#include "vexa_state.h"

using core_http::net_status;

namespace {

const char kRecvFailed[] = "HTTP network error when receving data, disconnect\r\n";

enum class Drop { kNone, kQuiet, kNetwork };

struct Handler {
  vexa_http_recv_handler_t fn;
  void *userdata;
};

Handler _core_http_handler(core_http_handle_t *h) {
  core::mutex_guard lock(h->sysdep, h->data_mutex);
  return Handler{h->core_recv_handler, h->core_userdata};
}

// Hands one header packet with NUL-terminated copies of key and value.
int32_t _core_http_deliver_header(core_http_handle_t *h, const Handler &handler, const core_http_line_t &line) {
  auto key = core::block<char>::alloc(h->sysdep, line.key_len + 1, CORE_HTTP_MODULE_NAME);
  auto value = core::block<char>::alloc(h->sysdep, line.value_len + 1, CORE_HTTP_MODULE_NAME);
  if (!key || !value) return STATE_SYS_NO_MEMORY;
  memcpy(key.get(), line.key, line.key_len);
  memcpy(value.get(), line.value, line.value_len);
  vexa_http_recv_t packet;
  memset(&packet, 0, sizeof(packet));
  packet.type = VEXA_HTTPRECV_HEADER;
  packet.data.header.key = key.get();
  packet.data.header.value = value.get();
  handler.fn(h, &packet, handler.userdata);
  return STATE_SUCCESS;
}

// What one head line means for the answer being read. The body's length
// must be beyond doubt (RFC 9112 6.3): two different lengths, or a length
// together with a transfer coding, are refused, as is a switch of protocols
// nobody asked for; interim 1xx answers are passed over.
int32_t _core_http_apply_line(core_http_response_t &r, const core_http_line_t &line) {
  switch (line.kind) {
    case CORE_HTTP_LINE_STATUS:
      if (line.status_code == 101) return STATE_HTTP_RESPONSE_INVALID;
      r.status_seen = 1;
      r.interim = line.status_code < 200 ? 1 : 0;
      return STATE_SUCCESS;
    case CORE_HTTP_LINE_END_OF_HEADERS:
      if (r.interim) {
        r.status_seen = 0;
        r.interim = 0;
        return STATE_SUCCESS;
      }
      if (r.transfer_encoding && r.length_seen) return STATE_HTTP_RESPONSE_INVALID;
      r.header_done = 1;
      return STATE_SUCCESS;
    case CORE_HTTP_LINE_HEADER:
    default:
      if (r.interim) return STATE_SUCCESS;
      if (line.content_length_valid) {
        if (r.length_seen && r.content_len != line.content_length) return STATE_HTTP_RESPONSE_INVALID;
        r.content_len = line.content_length;
        r.length_seen = 1;
      }
      if (line.transfer_encoding) r.transfer_encoding = 1;
      if (line.connection_close) r.close = 1;
      return STATE_SUCCESS;
  }
}

// Reads the header lines. Sets *drop when the connection must go: after a
// network failure, and after a malformed or incomplete head, which leaves the
// rest of that response in the stream.
int32_t _core_http_read_headers(core_http_handle_t *h, const Handler &handler, Drop *drop, void **seen) {
  const vexa_sysdep_portfile_t *s = h->sysdep;
  uint32_t line_max;
  uint32_t timeout;
  {
    core::mutex_guard lock(s, h->data_mutex);
    line_max = h->header_line_max;
    timeout = h->recv_timeout_ms;
  }
  uint64_t start = s->core_sysdep_time();
  core_http::MutexGuard recv_lock(s, h->recv_mutex);
  if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
  *seen = h->network_handle;
  auto line = core::block<char>::alloc(s, line_max > 0 ? line_max : 1, CORE_HTTP_MODULE_NAME);
  if (!line) return STATE_SYS_NO_MEMORY;

  uint32_t pos = 0;
  for (;;) {
    uint64_t spent = core_http::elapsed_ms(s, &start);
    if (spent >= timeout) {
      *drop = Drop::kQuiet;
      return STATE_HTTP_HEADER_TIMEOUT;
    }
    if (pos >= line_max) {
      *drop = Drop::kQuiet;
      return STATE_HTTP_HEADER_TOO_LONG;
    }
    if (h->network_handle != *seen) return STATE_SYS_NETWORK_NOT_CONNECTED;
    int32_t res = s->core_sysdep_network_recv(h->network_handle, reinterpret_cast<uint8_t *>(line.get() + pos), 1,
                                              static_cast<uint32_t>(timeout - spent), nullptr);
    if (res < 0) {
      *drop = Drop::kNetwork;
      return net_status(res, STATE_SYS_NETWORK_RECV_FAILED);
    }
    if (res == 0) continue;
    pos++;
    if (pos < 2 || line[pos - 2] != '\r' || line[pos - 1] != '\n') continue;

    core_log2(s, STATE_HTTP_LOG_RECV_HEADER, "< %.*s", &pos, line.get());
    core_http_response_t &r = h->response;
    core_http_line_t parsed;
    res = core_http_line_parse(line.get(), pos, r.status_seen ? 0 : 1, &parsed);
    pos = 0;
    if (res >= 0) res = _core_http_apply_line(r, parsed);
    if (res < 0) {
      *drop = Drop::kQuiet;
      return res;
    }
    if (r.header_done) return STATE_SUCCESS;
    // Interim answers and their headers are not the caller's business.
    if (r.interim) continue;
    if (parsed.kind == CORE_HTTP_LINE_STATUS && handler.fn != nullptr) {
      vexa_http_recv_t packet;
      memset(&packet, 0, sizeof(packet));
      packet.type = VEXA_HTTPRECV_STATUS_CODE;
      packet.data.status_code.code = parsed.status_code;
      recv_lock.unlock();
      handler.fn(h, &packet, handler.userdata);
      recv_lock.lock();
    } else if (parsed.kind == CORE_HTTP_LINE_HEADER && handler.fn != nullptr) {
      recv_lock.unlock();
      res = _core_http_deliver_header(h, handler, parsed);
      recv_lock.lock();
      if (res < 0) return res;
    }
  }
}

// Reads at most one body piece.
int32_t _core_http_read_body(core_http_handle_t *h, const Handler &handler, Drop *drop, void **seen) {
  const vexa_sysdep_portfile_t *s = h->sysdep;
  uint32_t piece_max;
  uint32_t timeout;
  {
    core::mutex_guard lock(s, h->data_mutex);
    piece_max = h->body_buffer_max > 0 ? h->body_buffer_max : 1;
    timeout = h->recv_timeout_ms;
  }
  core_http::MutexGuard recv_lock(s, h->recv_mutex);
  h->response.header_done = 1;
  *seen = h->network_handle;
  if (h->response.content_len == 0 || h->response.content_read >= h->response.content_len) {
    // Without a length the body runs to the end of the connection; what is
    // left of it would be read as the next response's head. A server that
    // closes after its answer gets no further request on that connection.
    int32_t end = h->response.content_len == 0 ? STATE_HTTP_BODY_NONE : STATE_HTTP_BODY_COMPLETE;
    if (h->response.length_seen == 0 || h->response.close) *drop = Drop::kQuiet;
    h->response = core_http_response_t{};
    return end;
  }
  if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
  uint32_t remaining = h->response.content_len - h->response.content_read;
  uint32_t want = remaining < piece_max ? remaining : piece_max;
  auto piece = core::block<uint8_t>::alloc(s, want, CORE_HTTP_MODULE_NAME);
  if (!piece) return STATE_SYS_NO_MEMORY;
  int32_t res = s->core_sysdep_network_recv(h->network_handle, piece.get(), want, timeout, nullptr);
  if (res < 0) {
    *drop = Drop::kNetwork;
    return net_status(res, STATE_SYS_NETWORK_RECV_FAILED);
  }
  if (res == 0) return 0;
  h->response.content_read += static_cast<uint32_t>(res);
  recv_lock.unlock();
  core_log_hexdump(STATE_HTTP_LOG_RECV_BODY, '<', piece.get(), static_cast<uint32_t>(res));
  if (handler.fn != nullptr) {
    vexa_http_recv_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = VEXA_HTTPRECV_BODY;
    packet.data.body.buffer = piece.get();
    packet.data.body.len = static_cast<uint32_t>(res);
    handler.fn(h, &packet, handler.userdata);
  }
  return res;
}

}  // namespace

extern "C" int32_t core_http_recv(void *handle) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return STATE_USER_INPUT_NULL;
  int32_t res = core_http::exec_inc(h);
  if (res < 0) return res;
  auto done = core::make_scope_exit([h] { core_http::exec_dec(h); });

  Handler handler = _core_http_handler(h);
  Drop drop = Drop::kNone;
  void *seen = nullptr;
  bool header_done;
  {
    core::mutex_guard lock(h->sysdep, h->recv_mutex);
    if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
    header_done = h->response.header_done != 0;
  }
  if (!header_done) res = _core_http_read_headers(h, handler, &drop, &seen);
  if (res >= 0) res = _core_http_read_body(h, handler, &drop, &seen);
  if (drop != Drop::kNone) core_http::drop_connection(h, seen, drop == Drop::kNetwork ? kRecvFailed : nullptr);
  return res;
}
