// Fuzzes the HTTP response reader through the device API: the input is what
// the "server" sends. A portfile with an in-memory network and a clock that
// advances on every reading keeps each run short and deterministic.
// Input: mode (1 byte: bit 0 = authenticate instead of receive), header
// line buffer (1 byte), body piece size (1 byte), then the server's bytes.
#include <stdint.h>
#include <string.h>

#include "core_http.h"
#include "posix_port.h"
#include "vexa_http_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

struct Stream {
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t pos = 0;
} g_stream;

uint64_t g_clock = 0;
int g_net;  // the one fake connection
volatile uint32_t g_sink;

uint64_t fake_time() { return g_clock += 1; }
void fake_sleep(uint64_t ms) { g_clock += ms; }
void* fake_net_init() { return &g_net; }
int32_t fake_setopt(void*, core_sysdep_network_option_t, void*) { return 0; }
int32_t fake_establish(void*) { return 0; }
int32_t fake_recv(void*, uint8_t* buf, uint32_t len, uint32_t, core_sysdep_addr_t*) {
  if (g_stream.pos >= g_stream.len) return STATE_PORT_RECV_PEER_CLOSED;
  size_t n = g_stream.len - g_stream.pos;
  if (n > len) n = len;
  memcpy(buf, g_stream.data + g_stream.pos, n);
  g_stream.pos += n;
  return static_cast<int32_t>(n);
}
int32_t fake_send(void*, const uint8_t*, uint32_t len, uint32_t, core_sysdep_addr_t*) {
  return static_cast<int32_t>(len);
}
int32_t fake_deinit(void** h) {
  *h = nullptr;
  return 0;
}

vexa_sysdep_portfile_t make_portfile() {
  vexa_sysdep_portfile_t p = g_vexa_sysdep_portfile;
  p.core_sysdep_time = fake_time;
  p.core_sysdep_sleep = fake_sleep;
  p.core_sysdep_network_init = fake_net_init;
  p.core_sysdep_network_setopt = fake_setopt;
  p.core_sysdep_network_establish = fake_establish;
  p.core_sysdep_network_recv = fake_recv;
  p.core_sysdep_network_send = fake_send;
  p.core_sysdep_network_deinit = fake_deinit;
  return p;
}

const vexa_sysdep_portfile_t g_portfile = make_portfile();

void on_recv(void*, const vexa_http_recv_t* p, void*) {
  uint32_t sum = 0;
  switch (p->type) {
    case VEXA_HTTPRECV_STATUS_CODE:
      sum = p->data.status_code.code;
      break;
    case VEXA_HTTPRECV_HEADER:
      sum = static_cast<uint32_t>(strlen(p->data.header.key) + strlen(p->data.header.value));
      break;
    case VEXA_HTTPRECV_BODY:
      for (uint32_t i = 0; i < p->data.body.len; i++) sum += p->data.body.buffer[i];
      break;
  }
  g_sink = g_sink + sum;
}

void on_event(void*, const vexa_http_event_t* e, void*) { g_sink = g_sink + e->type; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vexa_sysdep_set_portfile(&g_portfile);
  g_stream = Stream{data + 3, size - 3, 0};
  void* h = vexa_http_init();
  if (h == nullptr) return 0;
  uint32_t line_max = data[1];
  uint32_t piece = data[2];
  vexa_http_setopt(h, VEXA_HTTPOPT_HOST, const_cast<char*>("device.example"));
  vexa_http_setopt(h, VEXA_HTTPOPT_HEADER_BUFFER_LEN, &line_max);
  vexa_http_setopt(h, VEXA_HTTPOPT_BODY_BUFFER_LEN, &piece);
  vexa_http_setopt(h, VEXA_HTTPOPT_RECV_HANDLER, reinterpret_cast<void*>(on_recv));
  vexa_http_setopt(h, VEXA_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void*>(on_event));
  vexa_http_setopt(h, VEXA_HTTPOPT_PRODUCT_KEY, const_cast<char*>("pk"));
  vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_NAME, const_cast<char*>("dn"));
  vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_SECRET, const_cast<char*>("ds"));
  if (data[0] & 1) {
    // Authentication, then a post with whatever token came back.
    if (vexa_http_auth(h) == STATE_SUCCESS) {
      vexa_http_send(h, "/t", reinterpret_cast<const uint8_t*>("x"), 1);
      vexa_http_recv(h);
    }
  } else if (core_http_connect(h) == STATE_SUCCESS) {
    // Several answers may follow each other on one connection.
    for (int i = 0; i < 4 && core_http_connected(h); i++) vexa_http_recv(h);
  }
  vexa_http_deinit(&h);
  return 0;
}
