// Helpers shared by the transport files of the HTTP client.
#ifndef CORE_HTTP_INTERNAL_H
#define CORE_HTTP_INTERNAL_H

#include <stdint.h>

#include "core_http.h"
#include "vexa_state.h"

namespace core_http {

// Transport call guard: refuses calls once the handle is being released and
// counts the running ones.
int32_t exec_inc(core_http_handle_t *h);
void exec_dec(core_http_handle_t *h);

// Port statuses pass through; anything else becomes the caller's own code.
inline int32_t net_status(int32_t res, int32_t fallback) { return STATE_IS_PORT_CODE(res) ? res : fallback; }

// Milliseconds since *start by the portfile clock; a clock that went back
// moves the start back with it.
uint64_t elapsed_ms(const vexa_sysdep_portfile_t *sysdep, uint64_t *start);

// Releases the connection after a failure: logs `line` when given (network
// failures) and takes send then recv mutex. The
// caller holds neither. Only the connection `seen` is released, so a
// connection made meanwhile by another thread survives.
void drop_connection(core_http_handle_t *h, void *seen, const char *line);

// True when text has no control characters (below 0x20, 0x7F) and, unless
// space_ok, no spaces: what may go into a request line or header value.
bool plain_text(const char *text, uint32_t len, bool space_ok);

// Device API call guard (exec_enabled / exec_count).
int32_t api_exec_inc(core_http_handle_t *h);
void api_exec_dec(core_http_handle_t *h);

// Sets the transport receive handler for one exchange (null clears it).
void install_handler(core_http_handle_t *h, vexa_http_recv_handler_t fn, void *userdata);

// Receives until core_http_recv returns a status below zero and returns it
// (STATE_HTTP_BODY_COMPLETE for a whole answer). Once timeout_ms has passed
// the connection is closed and timeout_status returned instead.
int32_t recv_answer(core_http_handle_t *h, uint32_t timeout_ms, int32_t timeout_status);

// A portfile byte buffer that grows as body pieces arrive.
class BodyBuffer {
 public:
  explicit BodyBuffer(const vexa_sysdep_portfile_t *sysdep) : sysdep_(sysdep) {}
  ~BodyBuffer() {
    if (data_ != nullptr) sysdep_->core_sysdep_free(data_);
  }
  BodyBuffer(const BodyBuffer &) = delete;
  BodyBuffer &operator=(const BodyBuffer &) = delete;
  // False (and the buffer marked failed) when memory runs out.
  bool append(const uint8_t *data, uint32_t len);
  uint8_t *data() const { return data_; }
  uint32_t len() const { return len_; }
  bool failed() const { return failed_; }

 private:
  const vexa_sysdep_portfile_t *sysdep_;
  uint8_t *data_ = nullptr;
  uint32_t len_ = 0;
  uint32_t cap_ = 0;
  bool failed_ = false;
};

}  // namespace core_http

#endif  // CORE_HTTP_INTERNAL_H
