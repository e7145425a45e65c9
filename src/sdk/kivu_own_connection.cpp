// Own-connection mode: the face SDK opens the MQTT connection itself, drives
// it with two threads and answers service calls with its own data-model
// receive handler.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ca_cert.h"
#include "core_log.h"
#include "kivu_mv_api.h"
#include "kivu_own_connection.h"
#include "kivu_sdk_util.h"
#include "posix_port.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

// Acquire loads and release stores of the two running flags, which norvasdk_init and
// norvasdk_deinit write on the caller's thread and the driver threads read.
uint8_t load_flag(const uint8_t* f) { return __atomic_load_n(f, __ATOMIC_ACQUIRE); }
void store_flag(uint8_t* f, uint8_t v) { __atomic_store_n(f, v, __ATOMIC_RELEASE); }

// Calls vexa_mqtt_process about once a second. The pause is split into ten 100 ms naps that each
// check the flag, so after norvasdk_deinit clears it the join waits at most one nap plus any
// process call in progress. The thread also ends when the handle reports it is releasing.
void* mqtt_process_thread(void* h) {
  while (load_flag(&g_mqtt_process_thread_running) && vexa_mqtt_process(h) != STATE_HANDLE_RELEASING) {
    for (int i = 0; i < 10 && load_flag(&g_mqtt_process_thread_running); ++i) usleep(100 * 1000);
  }
  return nullptr;
}

// Receives without pausing while vexa_mqtt_recv returns 0 or more. A negative result other than
// releasing waits 1 s before the next try, so a dead connection is not polled in a tight loop.
void* mqtt_recv_thread(void* h) {
  while (load_flag(&g_mqtt_recv_thread_running)) {
    int32_t res = vexa_mqtt_recv(h);
    if (res < 0) {
      if (res == STATE_HANDLE_RELEASING) break;
      sleep(1);
    }
  }
  return nullptr;
}

// Both handles are released on every failure path of norvasdk_init.
void release_handles(bool disconnect) {
  // The data-model handle goes first because it was bound to the MQTT handle. Callers pass
  // disconnect = true only after vexa_mqtt_connect has succeeded.
  if (g_dm_handle) vexa_dm_deinit(&g_dm_handle);
  if (disconnect && g_mqtt_handle) vexa_mqtt_disconnect(g_mqtt_handle);
  if (g_mqtt_handle) vexa_mqtt_deinit(&g_mqtt_handle);
}

// The credential must outlive the connection set-up of every reconnect.
vexa_sysdep_network_cred_t g_cred;
// Host name given to VEXA_MQTTOPT_HOST; snprintf keeps at most 99 characters of a longer
// "<product_key>.<mqtt_url>".
char g_host[100];
// Set only after both threads exist, so norvasdk_deinit joins threads only when they were created.
bool g_threads_started = false;

}  // namespace

// Only logs. A disconnect with a nonzero reason is reported as a heartbeat loss, a zero reason as
// a network loss.
void mqtt_event_handler(void* handle, const vexa_mqtt_event_t* event, void* userdata) {
  (void)handle;
  (void)userdata;
  switch (event->type) {
    case VEXA_MQTTEVT_CONNECT:
      MV_LOGI("mqtt_event_handler VEXA_MQTTEVT_CONNECT\n");
      break;
    case VEXA_MQTTEVT_RECONNECT:
      MV_LOGI("mqtt_event_handler VEXA_MQTTEVT_RECONNECT\n");
      break;
    case VEXA_MQTTEVT_DISCONNECT:
      MV_LOGI("mqtt_event_handler VEXA_MQTTEVT_DISCONNECT: %s\n",
              event->reason != 0 ? "heartbeat disconnect" : "network disconnect");
      break;
    default:
      MV_LOGE("mqtt_event_handler event type=%d not exists\n", static_cast<int>(event->type));
  }
}

// Only synchronous service calls get an answer; every other message type is just logged.
void dm_recv_handler(void* dm_handle, const vexa_dm_recv_t* recv, void* userdata) {
  (void)userdata;
  MV_LOGI("dm_recv_handler, type = %d\r\n", static_cast<int>(recv->type));
  switch (recv->type) {
    case VEXA_DMRECV_GENERIC_REPLY: {
      const auto& r = recv->data.generic_reply;
      MV_LOGI("dm_recv_handler msg_id = %d, code = %d, data = %.*s, message = %.*s\r\n", static_cast<int>(r.msg_id),
              static_cast<int>(r.code), static_cast<int>(r.data_len), r.data ? r.data : "",
              static_cast<int>(r.message_len), r.message ? r.message : "");
      break;
    }
    case VEXA_DMRECV_PROPERTY_SET: {
      const auto& r = recv->data.property_set;
      MV_LOGI("dm_recv_handler msg_id = %ld, params = %.*s\r\n", static_cast<long>(r.msg_id),
              static_cast<int>(r.params_len), r.params ? r.params : "");
      break;
    }
    case VEXA_DMRECV_ASYNC_SERVICE_INVOKE: {
      const auto& r = recv->data.async_service_invoke;
      MV_LOGI("dm_recv_handler msg_id = %ld, service_id = %s, params = %.*s\r\n", static_cast<long>(r.msg_id),
              r.service_id, static_cast<int>(r.params_len), r.params ? r.params : "");
      break;
    }
    case VEXA_DMRECV_SYNC_SERVICE_INVOKE: {
      const auto& r = recv->data.sync_service_invoke;
      MV_LOGI("dm_recv_handler msg_id = %ld, rrpc_id = %s, service_id = %s, params = %.*s\r\n",
              static_cast<long>(r.msg_id), r.rrpc_id, r.service_id, static_cast<int>(r.params_len),
              r.params ? r.params : "");
      // Until mqtt_loop sets the running flag, service calls are dropped without a reply.
      if (__atomic_load_n(&g_flag_is_running, __ATOMIC_ACQUIRE) == 0) {
        MV_LOGI("dm_recv_handler please init norva sdk first.\r\n");
        break;
      }
      char* response = nullptr;
      uint32_t response_len = 0;
      // The parameters point into the received payload and are not
      // terminated: their length comes from the record.
      int res = face_event_handler(static_cast<int32_t>(std::strlen(r.service_id)), r.service_id,
                                   static_cast<int32_t>(r.params_len), r.params, &response, &response_len);
      // On rejection no reply is sent. Any response text the handler set is still freed (free of
      // NULL does nothing).
      if (res != 0) {
        MV_LOGE("dm_recv_handler face_event_handler failed handler_res: %d\r\n", res);
        std::free(response);
        break;
      }
      // Zero-filled so that unset reply fields are 0. The reply reuses the call's msg_id, rrpc_id
      // and service_id and carries code 200 with the response text, which may be NULL when none
      // was produced.
      vexa_dm_msg_t msg;
      std::memset(&msg, 0, sizeof msg);
      msg.type = VEXA_DMMSG_SYNC_SERVICE_REPLY;
      msg.data.sync_service_reply.msg_id = r.msg_id;
      msg.data.sync_service_reply.rrpc_id = r.rrpc_id;
      msg.data.sync_service_reply.service_id = r.service_id;
      msg.data.sync_service_reply.code = 200;
      msg.data.sync_service_reply.data = response;
      // A failed send is only logged; the response is freed either way.
      int32_t sent = vexa_dm_send(dm_handle, &msg);
      if (sent < 0) MV_LOGE("dm_recv_handler vexa_dm_send failed res: %d\r\n", static_cast<int>(sent));
      std::free(response);
      break;
    }
    case VEXA_DMRECV_RAW_DATA_REPLY:
      MV_LOGI("dm_recv_handler receive reply for up_raw msg, data len = %d\r\n",
              static_cast<int>(recv->data.raw_data.data_len));
      break;
    case VEXA_DMRECV_RAW_DATA:
      MV_LOGI("dm_recv_handler raw data len = %d\r\n", static_cast<int>(recv->data.raw_data.data_len));
      break;
    case VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE:
      MV_LOGI("dm_recv_handler raw sync service rrpc_id = %s, data_len = %d\r\n",
              recv->data.raw_service_invoke.rrpc_id, static_cast<int>(recv->data.raw_service_invoke.data_len));
      break;
    default:
      break;
  }
}

// Steps run in a fixed order: check the record, set up credentials, the MQTT handle, the
// data-model handle bound to it, connect, then start the process and receive threads. On each
// failure the handles created so far are released and -1 is returned.
extern "C" int norvasdk_init(kivu_mv_config_t* config) {
  if (!config || !config->product_key || !config->device_name || !config->device_secret || !config->mqtt_url) {
    return -1;
  }
  // A port and log callback the integrator installed stay in place.
  if (vexa_sysdep_get_portfile() == nullptr) vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  if (vexa_state_get_logcb() == nullptr) vexa_state_set_logcb(norvasdk_state_logcb);

  // g_cred is refilled on every call. Trust comes from the host's PEM text or the built-in root.
  std::memset(&g_cred, 0, sizeof g_cred);
  g_cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
  g_cred.max_tls_fragment = 16384;
  g_cred.flags = 1;
  g_cred.x509_server_cert = config->ca_cert ? config->ca_cert : corvid_mv_ca_cert;
  // The length comes from strlen, so the PEM text must be NUL-terminated.
  g_cred.x509_server_cert_len = static_cast<uint32_t>(std::strlen(g_cred.x509_server_cert));

  g_mqtt_handle = vexa_mqtt_init();
  if (!g_mqtt_handle) {
    MV_LOGE("norvasdk_init vexa_mqtt_init failed\n");
    return -1;
  }
  // public_instance 1 joins the two names, so product_key "a" and mqtt_url "b" give host "a.b".
  // Otherwise mqtt_url is used as it stands.
  if (config->public_instance == 1) {
    std::snprintf(g_host, sizeof g_host, "%s.%s", config->product_key, config->mqtt_url);
  } else {
    std::snprintf(g_host, sizeof g_host, "%s", config->mqtt_url);
  }
  // A port of 0 means 443.
  uint16_t port = config->mqtt_port ? config->mqtt_port : 443;
  uint8_t post_reply = 1;
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_HOST, g_host);
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_PORT, &port);
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_PRODUCT_KEY, const_cast<char*>(config->product_key));
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_DEVICE_NAME, const_cast<char*>(config->device_name));
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_DEVICE_SECRET, const_cast<char*>(config->device_secret));
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_NETWORK_CRED, &g_cred);
  vexa_mqtt_setopt(g_mqtt_handle, VEXA_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void*>(mqtt_event_handler));

  g_dm_handle = vexa_dm_init();
  if (!g_dm_handle) {
    MV_LOGE("norvasdk_init vexa_dm_init failed");
    release_handles(false);
    return -1;
  }
  vexa_dm_setopt(g_dm_handle, VEXA_DMOPT_MQTT_HANDLE, g_mqtt_handle);
  vexa_dm_setopt(g_dm_handle, VEXA_DMOPT_RECV_HANDLER, reinterpret_cast<void*>(dm_recv_handler));
  vexa_dm_setopt(g_dm_handle, VEXA_DMOPT_POST_REPLY, &post_reply);

  // A failed connect needs no disconnect. The code is printed negated, so res = -0x0503 logs
  // "-0x0503".
  int32_t res = vexa_mqtt_connect(g_mqtt_handle);
  if (res < 0) {
    release_handles(false);
    MV_LOGE("norvasdk_init vexa_mqtt_connect failed: -0x%04X\n", static_cast<unsigned>(-res));
    return -1;
  }
  // The flag is set before the thread starts, so the thread's first loop check already sees 1.
  store_flag(&g_mqtt_process_thread_running, 1);
  int err = pthread_create(&g_mqtt_process_thread, nullptr, mqtt_process_thread, g_mqtt_handle);
  if (err != 0) {
    MV_LOGE("norvasdk_init pthread_create mqtt_process_thread failed: %d\n", err);
    store_flag(&g_mqtt_process_thread_running, 0);
    release_handles(true);
    return -1;
  }
  store_flag(&g_mqtt_recv_thread_running, 1);
  err = pthread_create(&g_mqtt_recv_thread, nullptr, mqtt_recv_thread, g_mqtt_handle);
  // The process thread is already running: its flag is cleared and it is joined before the handles
  // it uses are released.
  if (err != 0) {
    MV_LOGE("norvasdk_init pthread_create mqtt_recv_thread failed: %d\n", err);
    store_flag(&g_mqtt_recv_thread_running, 0);
    store_flag(&g_mqtt_process_thread_running, 0);
    pthread_join(g_mqtt_process_thread, nullptr);
    release_handles(true);
    return -1;
  }
  g_threads_started = true;
  return 0;
}

// Setting the flag to 1 lets dm_recv_handler start answering. The loop then polls once a second
// until the flag is no longer 1, and the second post tells the semaphore's waiter that the loop
// has ended.
extern "C" int mqtt_loop(void) {
  __atomic_store_n(&g_flag_is_running, 1, __ATOMIC_RELEASE);
  sem_post(&g_sem_mqtt_loop);
  while (__atomic_load_n(&g_flag_is_running, __ATOMIC_ACQUIRE) == 1) sleep(1);
  MV_LOGI("mqtt_loop mqtt client exit.\n");
  sem_post(&g_sem_mqtt_loop);
  return 0;
}

// Both flags are cleared first so the threads leave their loops; the handles are released only
// after the joins. Each failing step logs its negated code and returns -1.
extern "C" int norvasdk_deinit(void) {
  store_flag(&g_mqtt_process_thread_running, 0);
  store_flag(&g_mqtt_recv_thread_running, 0);
  int32_t res = vexa_mqtt_disconnect(g_mqtt_handle);
  // The threads still use the handle: they end (their flags are clear) before
  // it is released.
  if (g_threads_started) {
    pthread_join(g_mqtt_process_thread, nullptr);
    pthread_join(g_mqtt_recv_thread, nullptr);
    g_threads_started = false;
  }
  // When the disconnect fails, both handles are still released, but -1 is returned.
  if (res < 0) {
    vexa_dm_deinit(&g_dm_handle);
    vexa_mqtt_deinit(&g_mqtt_handle);
    MV_LOGE("norvasdk_deinit vexa_mqtt_disconnect failed: -0x%04X\n", static_cast<unsigned>(-res));
    return -1;
  }
  res = vexa_dm_deinit(&g_dm_handle);
  if (res < 0) {
    MV_LOGE("norvasdk_deinit vexa_dm_deinit failed: -0x%04X\n", static_cast<unsigned>(-res));
    return -1;
  }
  res = vexa_mqtt_deinit(&g_mqtt_handle);
  if (res < 0) {
    MV_LOGE("norvasdk_deinit vexa_mqtt_deinit failed: -0x%04X\n", static_cast<unsigned>(-res));
    return -1;
  }
  return 0;
}
