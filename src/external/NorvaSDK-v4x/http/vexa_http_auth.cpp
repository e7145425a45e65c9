// Device authentication: POST the signed identity to /auth, keep the token.
#include <string.h>

#include "core_auth.h"
#include "core_guard.h"
#include "core_http.h"
#include "core_http_internal.h"
#include "core_http_json.h"
#include "core_http_line.h"
#include "core_log.h"
#include "core_string.h"
#include "vexa_http_api.h"
#include "vexa_state.h"

using core_http::api_exec_dec;
using core_http::api_exec_inc;

namespace {

// Collects what the handler sees during the exchange: the status code, the Content-Length value
// last accepted by core_http_content_length (0 when there was none), and the body bytes in arrival
// order.
struct AuthAnswer {
  uint32_t status;
  uint32_t content_len;
  core_http::BodyBuffer body;
};

// Installed only while vexa_http_auth runs, with userdata pointing at its AuthAnswer on the stack.
// A header that core_http_content_length does not take as a length leaves content_len as it was.
void _vexa_http_auth_cb(void *, const vexa_http_recv_t *packet, void *userdata) {
  auto *answer = static_cast<AuthAnswer *>(userdata);
  switch (packet->type) {
    case VEXA_HTTPRECV_STATUS_CODE:
      answer->status = packet->data.status_code.code;
      break;
    case VEXA_HTTPRECV_HEADER: {
      const char *key = packet->data.header.key;
      const char *value = packet->data.header.value;
      uint32_t length = 0;
      if (core_http_content_length(key, static_cast<uint32_t>(strlen(key)), value,
                                   static_cast<uint32_t>(strlen(value)), &length)) {
        answer->content_len = length;
      }
      break;
    }
    case VEXA_HTTPRECV_BODY:
      // A failed append is not reported here; vexa_http_auth checks body.failed() once the
      // exchange has ended.
      answer->body.append(packet->data.body.buffer, packet->data.body.len);
      break;
  }
}

}  // namespace

extern "C" int32_t vexa_http_auth(void *handle) {
  auto *h = static_cast<core_http_handle_t *>(handle);
  if (h == nullptr) return STATE_USER_INPUT_NULL;
  // Counts this call as running so that a release waits for it. A negative result refuses the
  // call, as after a release that timed out.
  int32_t res = api_exec_inc(h);
  if (res < 0) return res;
  // Runs on every return below, and runs last, after the copies are freed and the handler removed,
  // because scope exits run in reverse order of declaration.
  auto done = core::make_scope_exit([h] { api_exec_dec(h); });
  const vexa_sysdep_portfile_t *s = h->sysdep;

  // Copies of the identity, which setopt may replace meanwhile.
  char *pk = nullptr, *dn = nullptr, *ds = nullptr, *ext = nullptr;
  // Frees whichever copies exist on any return, including the early returns inside the locked
  // block.
  auto free_copies = core::make_scope_exit([&] {
    for (char *p : {pk, dn, ds, ext}) {
      if (p != nullptr) s->core_sysdep_free(p);
    }
  });
  uint8_t long_connection;
  uint32_t timeout;
  {
    // The checks and copies happen under data_mutex so that setopt cannot free or replace a string
    // while it is being read.
    core::mutex_guard lock(s, h->data_mutex);
    if (h->product_key == nullptr) return STATE_USER_INPUT_PRODUCT_KEY_MISSING;
    if (h->device_name == nullptr) return STATE_USER_INPUT_DEVICE_NAME_MISSING;
    if (h->device_secret == nullptr) return STATE_USER_INPUT_DEVICE_SECRET_MISSING;
    // Stops at the first failed copy; the copies already made are freed by free_copies. ext is
    // copied only when an extra query text is set.
    if (core_strdup(s, &pk, h->product_key, CORE_HTTP_MODULE_NAME) < 0 ||
        core_strdup(s, &dn, h->device_name, CORE_HTTP_MODULE_NAME) < 0 ||
        core_strdup(s, &ds, h->device_secret, CORE_HTTP_MODULE_NAME) < 0 ||
        (h->extend_devinfo != nullptr && core_strdup(s, &ext, h->extend_devinfo, CORE_HTTP_MODULE_NAME) < 0)) {
      return STATE_SYS_NO_MEMORY;
    }
    long_connection = h->long_connection;
    timeout = h->auth_timeout_ms;
  }

  char *text = nullptr;
  // Builds the signed JSON body from the copies. body then owns the text, and text is cleared so
  // core_sprintf can fill it with the path.
  if ((res = core_auth_http_body(s, &text, pk, dn, ds, CORE_HTTP_MODULE_NAME)) < 0) return res;
  core::block<char> body(s, text);
  text = nullptr;
  const char *path_args[] = {CORE_AUTH_SDK_VERSION, ext};
  if ((res = core_sprintf(s, &text, "/auth?_v=%s&%s", path_args, 2, CORE_HTTP_MODULE_NAME)) < 0) return res;
  core::block<char> path(s, text);
  // With long_connection 0 the server is asked to close the connection after the answer.
  const char *header =
      long_connection == 0 ? "Content-Type: application/json\r\nConnection: close\r\n" : "Content-Type: application/json\r\n";

  AuthAnswer answer{0, 0, core_http::BodyBuffer(s)};
  core_http::install_handler(h, _vexa_http_auth_cb, &answer);
  // Declared after answer, so the handler is removed before answer leaves scope, on every return.
  auto uninstall = core::make_scope_exit([h] { core_http::install_handler(h, nullptr, nullptr); });

  if ((res = core_http_reuse_or_connect(h, long_connection)) < 0) return res;
  core_http_request_t request = {"POST", path.get(), header, reinterpret_cast<const uint8_t *>(body.get()),
                                 static_cast<uint32_t>(strlen(body.get()))};
  if ((res = core_http_send(h, &request)) < 0) return res;

  // Only STATE_HTTP_BODY_COMPLETE means the whole body arrived; any other status goes back to the
  // caller unchanged, with STATE_HTTP_AUTH_TIMEOUT given as the status for a time-out.
  res = core_http::recv_answer(h, timeout, STATE_HTTP_AUTH_TIMEOUT);
  if (res != STATE_HTTP_BODY_COMPLETE) return res;
  if (answer.body.failed()) return STATE_SYS_NO_MEMORY;
  if (answer.status != 200) return STATE_HTTP_AUTH_CODE_NOT_200;
  // Without a Content-Length header content_len stays 0, so only an empty body is refused. With
  // Content-Length 120 and 80 bytes read, the answer counts as incomplete.
  if (answer.body.len() == 0 || answer.body.len() < answer.content_len) return STATE_HTTP_AUTH_BODY_INCOMPLETE;

  uint32_t body_len = answer.body.len();
  const char *answer_text = reinterpret_cast<const char *>(answer.body.data());
  // The body is not NUL-terminated, so its length is passed for %.*s.
  core_log2(s, STATE_HTTP_LOG_AUTH_BODY, "%.*s\r\n", &body_len, answer_text);
  // The decoded token is never longer than the answer.
  auto copy = core::block<char>::alloc(s, body_len + 1, CORE_HTTP_MODULE_NAME);
  if (!copy) return STATE_SYS_NO_MEMORY;
  uint32_t token_len = 0;
  // The token goes into a header line of every later request: it must be a
  // plain printable text once its escapes are decoded.
  if (core_http_json_string(answer_text, body_len, "token", copy.get(), body_len + 1, &token_len) < 0 ||
      token_len == 0 || !core_http::plain_text(copy.get(), token_len, true)) {
    return STATE_HTTP_AUTH_TOKEN_MISSING;
  }
  // The lock is taken again only to swap the token. release() hands the copy to the handle so that
  // the block does not free it.
  core::mutex_guard lock(s, h->data_mutex);
  if (h->token != nullptr) s->core_sysdep_free(h->token);
  h->token = copy.release();
  return STATE_SUCCESS;
}
