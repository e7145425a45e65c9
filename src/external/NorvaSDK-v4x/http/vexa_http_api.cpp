// Device API: handle, options, topic posts, answers and release.
#include <string.h>

#include "core_guard.h"
#include "core_http.h"
#include "core_http_internal.h"
#include "core_string.h"
#include "vexa_http_api.h"
#include "vexa_state.h"

namespace core_http {

// Counts a public call in flight. Once vexa_http_deinit clears exec_enabled, no new call starts,
// and deinit waits for this count to fall to zero. Each success must be paired with api_exec_dec,
// which the callers do through a scope exit.
int32_t api_exec_inc(core_http_handle_t *h) {
  core::mutex_guard lock(h->sysdep, h->data_mutex);
  if (h->exec_enabled == 0) return STATE_HANDLE_RELEASING;
  h->exec_count++;
  return STATE_SUCCESS;
}

void api_exec_dec(core_http_handle_t *h) {
  core::mutex_guard lock(h->sysdep, h->data_mutex);
  h->exec_count--;
}

// core_http_recv copies this pair under data_mutex when it starts, so the pair installed at that
// moment receives every packet of that call.
void install_handler(core_http_handle_t *h, vexa_http_recv_handler_t fn, void *userdata) {
  core::mutex_guard lock(h->sysdep, h->data_mutex);
  h->core_recv_handler = fn;
  h->core_userdata = userdata;
}

// Calls core_http_recv until it returns a negative status; the end-of-body states reach the caller
// this way. The time-out covers the whole answer but is checked only after each call returns. When
// it expires, the connection is closed rather than left with part of an answer unread.
int32_t recv_answer(core_http_handle_t *h, uint32_t timeout_ms, int32_t timeout_status) {
  uint64_t start = h->sysdep->core_sysdep_time();
  for (;;) {
    int32_t res = core_http_recv(h);
    if (res < 0) return res;
    if (elapsed_ms(h->sysdep, &start) >= timeout_ms) {
      core_http_disconnect(h);
      return timeout_status;
    }
  }
}

// Refuses bytes below 0x20 and 0x7F, and a space unless space_ok is set; bytes from 0x80 up pass.
bool plain_text(const char *text, uint32_t len, bool space_ok) {
  for (uint32_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || (c == 0x20 && !space_ok)) return false;
  }
  return true;
}

bool BodyBuffer::append(const uint8_t *data, uint32_t len) {
  // A failure is sticky: every later append also fails, so a caller checks failed() once after the
  // last piece.
  if (failed_) return false;
  if (len == 0) return true;
  // Written this way so that len_ + len is never formed when it would wrap past 32 bits.
  if (len > UINT32_MAX - len_) {
    failed_ = true;
    return false;
  }
  if (len_ + len > cap_) {
    // Capacity starts at 256 and doubles until the data fits. With cap_ 256, len_ 200 and len 400,
    // 512 is too small for 600, so 1024 is chosen.
    uint64_t want = cap_ == 0 ? 256 : static_cast<uint64_t>(cap_) * 2;
    while (want < static_cast<uint64_t>(len_) + len) want *= 2;
    // The overflow check above keeps len_ + len within 32 bits, so the clamped size still holds
    // the data.
    if (want > UINT32_MAX) want = UINT32_MAX;
    auto *grown = static_cast<uint8_t *>(sysdep_->core_sysdep_malloc(static_cast<uint32_t>(want), CORE_HTTP_MODULE_NAME));
    if (grown == nullptr) {
      failed_ = true;
      return false;
    }
    // The old contents are copied before the old block is freed.
    if (len_ > 0) memcpy(grown, data_, len_);
    if (data_ != nullptr) sysdep_->core_sysdep_free(data_);
    data_ = grown;
    cap_ = static_cast<uint32_t>(want);
  }
  memcpy(data_ + len_, data, len);
  len_ += len;
  return true;
}

}  // namespace core_http

using core_http::api_exec_dec;
using core_http::api_exec_inc;

namespace {

// One answer being read by vexa_http_recv.
struct Exchange {
  core_http_handle_t *h;
  vexa_http_recv_handler_t handler;
  void *userdata;
  // When false, body pieces are dropped instead of stored in body.
  bool collect;
  core_http::BodyBuffer body;
};

// Installed as the core handler for one vexa_http_recv call. Body pieces are gathered so the whole
// body can be handed over at once. Status codes and headers go straight to the user's handler,
// together with the user's userdata.
void _vexa_http_recv_cb(void *handle, const vexa_http_recv_t *packet, void *userdata) {
  auto *ex = static_cast<Exchange *>(userdata);
  if (packet->type == VEXA_HTTPRECV_BODY) {
    if (ex->collect) ex->body.append(packet->data.body.buffer, packet->data.body.len);
    return;
  }
  if (ex->handler != nullptr) ex->handler(handle, packet, ex->userdata);
}

// "code" 20001 and 20003 tell that the token is no longer accepted.
bool _vexa_http_token_invalid(const uint8_t *body, uint32_t len) {
  const char *value = nullptr;
  uint32_t value_len = 0;
  if (core_json_value(reinterpret_cast<const char *>(body), len, "code", 4, &value, &value_len) < 0) return false;
  // At most ten characters, so the cast to uint8_t below cannot cut the length and a 32-bit number
  // still fits. Any failure to find or parse the code means the token is not reported invalid.
  if (value_len == 0 || value_len > 10) return false;
  uint32_t code = 0;
  if (core_str2uint(value, static_cast<uint8_t>(value_len), &code) < 0) return false;
  return code == 20001 || code == 20003;
}

}  // namespace

extern "C" {

void *vexa_http_init(void) {
  auto *h = static_cast<core_http_handle_t *>(core_http_init());
  if (h == nullptr) return nullptr;
  h->auth_timeout_ms = CORE_HTTP_DEFAULT_AUTH_TIMEOUT_MS;
  h->long_connection = 1;
  // Lets the public calls start; vexa_http_deinit clears it.
  h->exec_enabled = 1;
  return h;
}

int32_t vexa_http_setopt(void *handle, vexa_http_option_t option, void *data) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr || data == nullptr) return STATE_USER_INPUT_NULL;
  // Checked before the option chooses a path.
  if (static_cast<uint32_t>(option) >= VEXA_HTTPOPT_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
  int32_t res = api_exec_inc(h);
  if (res < 0) return res;
  auto done = core::make_scope_exit([h] { api_exec_dec(h); });
  // Options up to VEXA_HTTPOPT_EVENT_HANDLER go to core_http_setopt; the rest are set here under
  // data_mutex.
  if (option <= VEXA_HTTPOPT_EVENT_HANDLER) return core_http_setopt(h, option, data);

  const vexa_sysdep_portfile_t *s = h->sysdep;
  core::mutex_guard lock(s, h->data_mutex);
  switch (option) {
    case VEXA_HTTPOPT_USERDATA:
      h->userdata = data;
      return STATE_SUCCESS;
    case VEXA_HTTPOPT_RECV_HANDLER:
      h->recv_handler = reinterpret_cast<vexa_http_recv_handler_t>(data);
      return STATE_SUCCESS;
    case VEXA_HTTPOPT_PRODUCT_KEY:
      return core_strdup(s, &h->product_key, static_cast<const char *>(data), CORE_HTTP_MODULE_NAME);
    case VEXA_HTTPOPT_DEVICE_NAME:
      return core_strdup(s, &h->device_name, static_cast<const char *>(data), CORE_HTTP_MODULE_NAME);
    case VEXA_HTTPOPT_DEVICE_SECRET:
      return core_strdup(s, &h->device_secret, static_cast<const char *>(data), CORE_HTTP_MODULE_NAME);
    case VEXA_HTTPOPT_EXTEND_DEVINFO:
      return core_strdup(s, &h->extend_devinfo, static_cast<const char *>(data), CORE_HTTP_MODULE_NAME);
    case VEXA_HTTPOPT_AUTH_TIMEOUT_MS:
      // data must point to a uint32_t here and to a uint8_t for the next option.
      h->auth_timeout_ms = *static_cast<uint32_t *>(data);
      return STATE_SUCCESS;
    case VEXA_HTTPOPT_LONG_CONNECTION:
      h->long_connection = *static_cast<uint8_t *>(data);
      return STATE_SUCCESS;
    default:
      return STATE_USER_INPUT_OUT_OF_RANGE;
  }
}

int32_t vexa_http_send(void *handle, const char *topic, const uint8_t *payload, uint32_t payload_len) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr || topic == nullptr || payload == nullptr) return STATE_USER_INPUT_NULL;
  // An empty payload is refused.
  if (payload_len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
  // The topic goes into the request line: a CR LF or blank in it would end
  // that line early and let the rest be read as headers or another request.
  if (!core_http::plain_text(topic, static_cast<uint32_t>(strlen(topic)), false)) return STATE_USER_INPUT_OUT_OF_RANGE;
  int32_t res = api_exec_inc(h);
  if (res < 0) return res;
  auto done = core::make_scope_exit([h] { api_exec_dec(h); });
  const vexa_sysdep_portfile_t *s = h->sysdep;

  core::block<char> token;
  uint8_t long_connection;
  {
    core::mutex_guard lock(s, h->data_mutex);
    // Sending needs a token on the handle. It is copied under the lock, so the lock can be
    // released before the request is built and sent.
    if (h->token == nullptr) return STATE_HTTP_NOT_AUTHED;
    char *copy = nullptr;
    if (core_strdup(s, &copy, h->token, CORE_HTTP_MODULE_NAME) < 0) return STATE_SYS_NO_MEMORY;
    token = core::block<char>(s, copy);
    long_connection = h->long_connection;
  }

  char *text = nullptr;
  const char *path_args[] = {topic};
  // E.g. the topic "/a/b" gives the path "/topic/a/b".
  if ((res = core_sprintf(s, &text, "/topic%s", path_args, 1, CORE_HTTP_MODULE_NAME)) < 0) return res;
  core::block<char> path(s, text);
  // With long connections off, each request asks the server to close after it answers.
  const char *header_args[] = {token.get(), long_connection == 0 ? "Connection: close\r\n" : ""};
  text = nullptr;
  if ((res = core_sprintf(s, &text, "Content-Type: application/octet-stream\r\nPassword: %s\r\n%s", header_args, 2,
                          CORE_HTTP_MODULE_NAME)) < 0) {
    return res;
  }
  core::block<char> header(s, text);

  if ((res = core_http_reuse_or_connect(h, long_connection)) < 0) return res;
  core_http_request_t request = {"POST", path.get(), header.get(), payload, payload_len};
  return core_http_send(h, &request);
}

int32_t vexa_http_recv(void *handle) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return STATE_USER_INPUT_NULL;
  int32_t res = api_exec_inc(h);
  if (res < 0) return res;
  auto done = core::make_scope_exit([h] { api_exec_dec(h); });
  const vexa_sysdep_portfile_t *s = h->sysdep;
  // Fails at once when there is no connection to read an answer from.
  if (core_http_connected(h) == 0) return STATE_SYS_NETWORK_NOT_CONNECTED;

  Exchange ex{h, nullptr, nullptr, false, core_http::BodyBuffer(s)};
  vexa_http_event_handler_t event_handler;
  uint32_t timeout;
  {
    core::mutex_guard lock(s, h->data_mutex);
    ex.handler = h->recv_handler;
    ex.userdata = h->userdata;
    event_handler = h->event_handler;
    timeout = h->recv_timeout_ms;
  }
  // The body is also needed for the token check when only an event handler is set.
  ex.collect = ex.handler != nullptr || event_handler != nullptr;
  // ex lives in this stack frame, so the scope exit below removes the handler before ex goes away,
  // on early returns too.
  core_http::install_handler(h, _vexa_http_recv_cb, &ex);
  auto uninstall = core::make_scope_exit([h] { core_http::install_handler(h, nullptr, nullptr); });

  res = core_http::recv_answer(h, timeout, STATE_HTTP_RECV_TIMEOUT);
  // Only a complete body counts as an answer. Any other result, including STATE_HTTP_BODY_NONE for
  // an answer without a length, is returned as it is.
  if (res != STATE_HTTP_BODY_COMPLETE) return res;
  // A failed append at any point during the answer shows up here.
  if (ex.body.failed()) return STATE_SYS_NO_MEMORY;
  // The token check runs before the body reaches the user's handler and passes the same userdata.
  if (event_handler != nullptr && _vexa_http_token_invalid(ex.body.data(), ex.body.len())) {
    vexa_http_event_t event;
    event.type = VEXA_HTTPEVT_TOKEN_INVALID;
    event_handler(h, &event, ex.userdata);
  }
  if (ex.handler != nullptr) {
    vexa_http_recv_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = VEXA_HTTPRECV_BODY;
    packet.data.body.buffer = ex.body.data();
    packet.data.body.len = ex.body.len();
    // The collected body arrives as one packet after the whole answer, not piece by piece.
    ex.handler(h, &packet, ex.userdata);
  }
  return STATE_SUCCESS;
}

int32_t vexa_http_deinit(void **handle) {
  if (handle == nullptr || *handle == nullptr) return STATE_USER_INPUT_NULL;
  auto *h = static_cast<core_http_handle_t *>(*handle);
  const vexa_sysdep_portfile_t *s = h->sysdep;
  uint32_t timeout;
  {
    core::mutex_guard lock(s, h->data_mutex);
    // A release that timed out earlier may be retried; two at once may not.
    if (h->deinit_running != 0) return STATE_HANDLE_RELEASING;
    // Cleared first, so new calls fail with STATE_HANDLE_RELEASING while this waits for the calls
    // already in flight.
    h->exec_enabled = 0;
    h->deinit_running = 1;
    timeout = h->deinit_timeout_ms;
  }
  uint64_t start = s->core_sysdep_time();
  for (;;) {
    {
      core::mutex_guard lock(s, h->data_mutex);
      // Polls every CORE_HTTP_DEINIT_STEP_MS until no call is in flight.
      if (h->exec_count == 0) break;
      if (core_http::elapsed_ms(s, &start) >= timeout) {
        // exec_enabled stays zero after a time-out, so the handle keeps refusing new calls while a
        // later release may still be tried.
        h->deinit_running = 0;
        return STATE_HTTP_DEINIT_TIMEOUT;
      }
    }
    s->core_sysdep_sleep(CORE_HTTP_DEINIT_STEP_MS);
  }
  // These strings are freed and set to null before core_http_deinit is called.
  char **strings[] = {&h->product_key, &h->device_name, &h->device_secret, &h->extend_devinfo, &h->token};
  for (char **p : strings) {
    if (*p != nullptr) s->core_sysdep_free(*p);
    *p = nullptr;
  }
  return core_http_deinit(handle);
}

}  // extern "C"
