/*
 * Builds the device SDK side of adapter mode. norvasdk_init_adapter sets the portfile and log
 * callback, fills a CA credential, creates an MQTT handle and a data-model handle bound to it, and
 * connects. It then starts one thread that calls vexa_mqtt_process about once a second and another
 * that calls vexa_mqtt_recv in a loop. Data-model messages reach dm_recv_handler_adapter on the
 * receive thread; it only logs them, except synchronous service calls, which it answers through
 * face_event_handler and vexa_dm_send. norvakit_destroy_adapter clears the thread flags,
 * disconnects, joins both threads, then frees the data-model handle before the MQTT handle; all of
 * this goes through the file-scope globals below.
 */
#include "adapter.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ca_cert.h"
#include "kivu_mv_api.h"
#include "mirova_log.h"
#include "posix_port.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace adapter_unit {

// Set only after both worker threads have started; a failed init leaves them as they were.
// norvakit_destroy_adapter disconnects and frees through them.
void* g_mqtt_handle = nullptr;
void* g_dm_handle = nullptr;
pthread_t g_mqtt_process_thread;
pthread_t g_mqtt_recv_thread;
// Each worker reads its flag once per pass, so clearing it stops that loop after the current call
// returns.
std::atomic<uint8_t> g_mqtt_process_thread_running{0};
std::atomic<uint8_t> g_mqtt_recv_thread_running{0};
// 1 while the adapter is up. While it is 0, answer_sync_service sends no reply, and
// mqtt_loop_adapter keeps waiting only while it is 1.
std::atomic<int> g_flag_is_running{0};
// Posted by the loop thread once when it starts and once when it leaves; norvakit_init_adapter
// waits for the first post.
sem_t g_sem_norvakit_loop;
// Null selects the built-in root corvid_mv_ca_cert at the next norvasdk_init_adapter.
const char* g_ca_cert = nullptr;
// The credential record is copied by the MQTT handle but its PEM text is not.
vexa_sysdep_network_cred_t g_cred;

// Prints every SDK state message with its code and always returns 0.
int32_t norvasdk_state_logcb_adapter(int32_t code, const char* message) {
  MV_PRINTF(LOG_COLOR_GREEN, "norvasdk adapter log info code: %d,message: %s\n", code, message);
  return 0;
}

// Only prints the event; a nonzero reason on a disconnect is reported as a heartbeat loss, zero as
// a network loss.
void mqtt_event_handler_adapter(void*, const vexa_mqtt_event_t* event, void*) {
  switch (event->type) {
    case VEXA_MQTTEVT_CONNECT:
      MV_PRINTF(LOG_COLOR_GREEN, "mqtt_event_handler_adapter VEXA_MQTTEVT_CONNECT\n");
      break;
    case VEXA_MQTTEVT_RECONNECT:
      MV_PRINTF(LOG_COLOR_GREEN, "mqtt_event_handler_adapter VEXA_MQTTEVT_RECONNECT\n");
      break;
    case VEXA_MQTTEVT_DISCONNECT:
      MV_PRINTF(LOG_COLOR_GREEN, "mqtt_event_handler_adapter VEXA_MQTTEVT_DISCONNECT: %s\n",
                event->reason != 0 ? "heartbeat disconnect" : "network disconnect");
      break;
    default:
      MV_PRINTF(LOG_COLOR_YELLOW, "mqtt_event_handler_adapter event type=%d not exists\n",
                static_cast<int>(event->type));
      break;
  }
}

// Runs on the MQTT receive thread. It passes the service id and a terminated copy of the
// parameters to face_event_handler. If that returns 0, its response text is sent back as a code
// 200 sync-service reply carrying the call's msg_id and rrpc_id. The response is freed on every
// path after use, and no reply is sent when the adapter is not running, the copy cannot be
// allocated, or the handler fails.
void answer_sync_service(void* dm_handle, const vexa_dm_recv_sync_service_invoke_t& call) {
  MV_PRINTF(LOG_COLOR_GREEN,
            "dm_recv_handler_adapter msg_id = %ld, rrpc_id = %s, service_id = %s, params = %.*s\r\n",
            static_cast<long>(call.msg_id), call.rrpc_id, call.service_id,
            static_cast<int>(call.params_len), call.params);
  if (g_flag_is_running.load() == 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "dm_recv_handler_adapter please init norva sdk first.\r\n");
    return;
  }
  char* response = nullptr;
  uint32_t response_len = 0;
  // The parameters are not terminated inside the packet: hand over a copy.
  char* params = static_cast<char*>(std::malloc(call.params_len + 1u));
  // Allocation failure drops the call without a reply.
  if (params == nullptr) return;
  std::memcpy(params, call.params, call.params_len);
  params[call.params_len] = '\0';
  // The length comes from strlen on the copy, so parameters with a zero byte inside are cut there:
  // the five bytes "a\0bcd" are passed with length 1.
  int res = face_event_handler(static_cast<int32_t>(std::strlen(call.service_id)), call.service_id,
                               static_cast<int32_t>(std::strlen(params)), params, &response,
                               &response_len);
  std::free(params);
  if (res != 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "dm_recv_handler_adapter face_event_handler_adapter failed handler_res: %d\r\n",
              res);
    std::free(response);
    return;
  }
  vexa_dm_msg_t msg;
  // Zeroing first leaves every reply field not set below at zero.
  std::memset(&msg, 0, sizeof(msg));
  msg.type = VEXA_DMMSG_SYNC_SERVICE_REPLY;
  msg.data.sync_service_reply.msg_id = call.msg_id;
  msg.data.sync_service_reply.rrpc_id = call.rrpc_id;
  msg.data.sync_service_reply.service_id = call.service_id;
  msg.data.sync_service_reply.code = 200;
  msg.data.sync_service_reply.data = response;
  int32_t sent = vexa_dm_send(dm_handle, &msg);
  if (sent < 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "dm_recv_handler_adapter vexa_dm_send failed res: -0x%04X\r\n",
              static_cast<unsigned>(-sent));
  }
  // Freed whether vexa_dm_send succeeded or not.
  std::free(response);
}

// Dispatches on the message type. Only synchronous service calls lead to a reply; the other known
// types are logged, and unknown types are ignored. Payloads are printed with %.*s and their
// lengths because they are not terminated.
void dm_recv_handler_adapter(void* dm_handle, const vexa_dm_recv_t* recv, void*) {
  MV_PRINTF(LOG_COLOR_GREEN, "dm_recv_handler_adapter, type = %d\r\n", static_cast<int>(recv->type));
  switch (recv->type) {
    case VEXA_DMRECV_GENERIC_REPLY: {
      const auto& r = recv->data.generic_reply;
      MV_PRINTF(LOG_COLOR_GREEN,
                "dm_recv_handler_adapter msg_id = %d, code = %d, data = %.*s, message = %.*s\r\n",
                static_cast<int>(r.msg_id), static_cast<int>(r.code), static_cast<int>(r.data_len),
                r.data, static_cast<int>(r.message_len), r.message ? r.message : "");
      break;
    }
    case VEXA_DMRECV_PROPERTY_SET: {
      const auto& r = recv->data.property_set;
      MV_PRINTF(LOG_COLOR_GREEN, "dm_recv_handler_adapter msg_id = %ld, params = %.*s\r\n",
                static_cast<long>(r.msg_id), static_cast<int>(r.params_len), r.params);
      break;
    }
    case VEXA_DMRECV_ASYNC_SERVICE_INVOKE: {
      const auto& r = recv->data.async_service_invoke;
      MV_PRINTF(LOG_COLOR_GREEN, "dm_recv_handler_adapter msg_id = %ld, service_id = %s, params = %.*s\r\n",
                static_cast<long>(r.msg_id), r.service_id, static_cast<int>(r.params_len), r.params);
      break;
    }
    case VEXA_DMRECV_SYNC_SERVICE_INVOKE:
      answer_sync_service(dm_handle, recv->data.sync_service_invoke);
      break;
    case VEXA_DMRECV_RAW_DATA_REPLY:
      MV_PRINTF(LOG_COLOR_GREEN, "dm_recv_handler_adapter receive reply for up_raw msg, data len = %d\r\n",
                static_cast<int>(recv->data.raw_data.data_len));
      break;
    case VEXA_DMRECV_RAW_DATA:
      MV_PRINTF(LOG_COLOR_GREEN, "dm_recv_handler_adapter raw data len = %d\r\n",
                static_cast<int>(recv->data.raw_data.data_len));
      break;
    case VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE:
      MV_PRINTF(LOG_COLOR_GREEN, "dm_recv_handler_adapter raw sync service rrpc_id = %s, data_len = %d\r\n",
                recv->data.raw_service_invoke.rrpc_id,
                static_cast<int>(recv->data.raw_service_invoke.data_len));
      break;
    default:
      break;
  }
}

// Sleeps one second after each process pass. It stops when its flag is cleared or when
// vexa_mqtt_process reports the handle is being released.
void* mqtt_process_thread_adapter(void* h) {
  while (g_mqtt_process_thread_running.load() && vexa_mqtt_process(h) != STATE_HANDLE_RELEASING) {
    sleep(1);
  }
  return nullptr;
}

// Calls vexa_mqtt_recv back to back while it succeeds and sleeps one second after each failure.
// The handle-releasing result ends the loop at once instead of sleeping.
void* mqtt_recv_thread_adapter(void* h) {
  while (g_mqtt_recv_thread_running.load()) {
    int32_t res = vexa_mqtt_recv(h);
    if (res < 0) {
      if (res == STATE_HANDLE_RELEASING) break;
      sleep(1);
    }
  }
  return nullptr;
}

// The first post lets norvakit_init_adapter return only once this thread runs. The thread then
// polls the running flag every second and posts again when it sees the flag leave 1.
void* mqtt_loop_adapter(void*) {
  sem_post(&g_sem_norvakit_loop);
  while (g_flag_is_running.load() == 1) sleep(1);
  MV_PRINTF(LOG_COLOR_GREEN, "mqtt_loop_adapter mqtt client exit.\n");
  sem_post(&g_sem_norvakit_loop);
  return nullptr;
}

}  // namespace adapter_unit


using adapter_unit::dm_recv_handler_adapter;
using adapter_unit::mqtt_event_handler_adapter;
using adapter_unit::mqtt_loop_adapter;
using adapter_unit::mqtt_process_thread_adapter;
using adapter_unit::mqtt_recv_thread_adapter;
using adapter_unit::norvasdk_state_logcb_adapter;

// Keeps only the pointer, which is read at the next norvasdk_init_adapter; the text is not copied.
void adapter_set_ca_cert(const char* pem) { adapter_unit::g_ca_cert = pem; }

// Each failure path releases what this call created so far, the data-model handle before the MQTT
// handle, and returns -1. A zero mqtt_port in the record selects 443.
int norvasdk_init_adapter(kivu_mv_config_t* config) {
  char host[100] = {0};
  uint16_t port = config->mqtt_port != 0 ? config->mqtt_port : 443;
  uint8_t post_reply = 1;

  vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  vexa_state_set_logcb(norvasdk_state_logcb_adapter);

  const char* ca = adapter_unit::g_ca_cert != nullptr ? adapter_unit::g_ca_cert : corvid_mv_ca_cert;
  // Reset on every init so no field from an earlier run remains. The length comes from strlen, so
  // the PEM text must be terminated.
  std::memset(&adapter_unit::g_cred, 0, sizeof(adapter_unit::g_cred));
  adapter_unit::g_cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
  adapter_unit::g_cred.max_tls_fragment = 16384;
  adapter_unit::g_cred.flags = 1;
  adapter_unit::g_cred.x509_server_cert = ca;
  adapter_unit::g_cred.x509_server_cert_len = static_cast<uint32_t>(std::strlen(ca));

  void* mqtt = vexa_mqtt_init();
  if (mqtt == nullptr) {
    MV_PRINTF(LOG_COLOR_YELLOW, "norvasdk_init_adapter vexa_mqtt_init failed\r\n");
    return -1;
  }
  // With public_instance 1, product key "a1" and mqtt_url "host.example" give "a1.host.example".
  // snprintf cuts longer names to 99 characters.
  if (config->public_instance == 1) {
    std::snprintf(host, sizeof(host), "%s.%s", config->product_key, config->mqtt_url);
  } else {
    std::snprintf(host, sizeof(host), "%s", config->mqtt_url);
  }
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_HOST, host);
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_PORT, &port);
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_PRODUCT_KEY, const_cast<char*>(config->product_key));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_DEVICE_NAME, const_cast<char*>(config->device_name));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_DEVICE_SECRET, const_cast<char*>(config->device_secret));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_NETWORK_CRED, &adapter_unit::g_cred);
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void*>(mqtt_event_handler_adapter));

  void* dm = vexa_dm_init();
  if (dm == nullptr) {
    MV_PRINTF(LOG_COLOR_YELLOW, "norvasdk_init_adapter vexa_dm_init failed\r\n");
    vexa_mqtt_deinit(&mqtt);  // not left behind on every retry
    return -1;
  }
  // The data-model handle is bound to the MQTT handle and given its receive handler before the
  // connection opens.
  vexa_dm_setopt(dm, VEXA_DMOPT_MQTT_HANDLE, mqtt);
  vexa_dm_setopt(dm, VEXA_DMOPT_RECV_HANDLER, reinterpret_cast<void*>(dm_recv_handler_adapter));
  vexa_dm_setopt(dm, VEXA_DMOPT_POST_REPLY, &post_reply);

  int32_t res = vexa_mqtt_connect(mqtt);
  if (res < 0) {
    vexa_dm_deinit(&dm);
    vexa_mqtt_deinit(&mqtt);
    MV_PRINTF(LOG_COLOR_YELLOW, "norvasdk_init_adapter vexa_mqtt_connect failed: -0x%04X\r\n",
              static_cast<unsigned>(-res));
    return -1;
  }

  // Set before pthread_create so the thread sees 1 on its first check.
  adapter_unit::g_mqtt_process_thread_running = 1;
  int rc = pthread_create(&adapter_unit::g_mqtt_process_thread, nullptr, mqtt_process_thread_adapter, mqtt);
  if (rc != 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "norvasdk_init_adapter pthread_create mqtt_process_thread_adapter failed: %d\r\n", rc);
    vexa_dm_deinit(&dm);
    vexa_mqtt_disconnect(mqtt);
    vexa_mqtt_deinit(&mqtt);
    return -1;
  }
  adapter_unit::g_mqtt_recv_thread_running = 1;
  rc = pthread_create(&adapter_unit::g_mqtt_recv_thread, nullptr, mqtt_recv_thread_adapter, mqtt);
  if (rc != 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "norvasdk_init_adapter pthread_create mqtt_recv_thread_adapter failed: %d\r\n", rc);
    // Cleared before the handles are freed, so the process thread leaves either on this flag or on
    // the handle-releasing result.
    adapter_unit::g_mqtt_process_thread_running = 0;
    vexa_dm_deinit(&dm);
    vexa_mqtt_disconnect(mqtt);
    vexa_mqtt_deinit(&mqtt);
    pthread_join(adapter_unit::g_mqtt_process_thread, nullptr);  // the thread saw the released handle
    return -1;
  }
  // Published to the globals and to the record only once everything above has succeeded.
  adapter_unit::g_mqtt_handle = mqtt;
  adapter_unit::g_dm_handle = dm;
  config->mqtt_handle = mqtt;
  config->dm_handle = dm;
  return 0;
}

// Returns 1, not 0, on success. The static loop_started makes the loop thread start at most once
// per process; later calls only rebuild the SDK side and set the running flag again.
int norvakit_init_adapter(kivu_mv_config_t* config) {
  if (norvasdk_init_adapter(config) < 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "NorvaSDK init failed.\r\n");
    return -1;
  }
  static bool loop_started = false;
  adapter_unit::g_flag_is_running = 1;
  // The loop thread lasts until the process ends; one is enough however
  // often the adapter is rebuilt.
  if (loop_started) return 1;
  // Initialised only before the first loop start. If thread creation fails, the semaphore is
  // destroyed, the adapter is torn down and loop_started stays false, so a later call tries again.
  sem_init(&adapter_unit::g_sem_norvakit_loop, 0, 0);
  pthread_t loop;
  if (pthread_create(&loop, nullptr, mqtt_loop_adapter, nullptr) != 0) {
    sem_destroy(&adapter_unit::g_sem_norvakit_loop);
    norvakit_destroy_adapter();
    return -1;
  }
  pthread_detach(loop);
  // Blocks until the loop thread's first post.
  sem_wait(&adapter_unit::g_sem_norvakit_loop);
  loop_started = true;
  return 1;
}

// Clears both thread flags before disconnecting so that each loop stops after its current call. If
// the disconnect fails, both handles are freed without joining the threads, and -1 is returned.
int norvakit_destroy_adapter(void) {
  adapter_unit::g_mqtt_process_thread_running = 0;
  adapter_unit::g_mqtt_recv_thread_running = 0;
  int32_t res = vexa_mqtt_disconnect(adapter_unit::g_mqtt_handle);
  if (res < 0) {
    vexa_dm_deinit(&adapter_unit::g_dm_handle);
    vexa_mqtt_deinit(&adapter_unit::g_mqtt_handle);
    MV_PRINTF(LOG_COLOR_YELLOW, "norvakit_destroy_adapter vexa_mqtt_disconnect failed: -0x%04X\r\n",
              static_cast<unsigned>(-res));
    return -1;
  }
  // Both threads leave once their flags are clear and the connection is
  // gone; joining them before the handles go means no data-model dispatch
  // can still be running on the receive thread when its handle is freed.
  pthread_join(adapter_unit::g_mqtt_process_thread, nullptr);
  pthread_join(adapter_unit::g_mqtt_recv_thread, nullptr);
  // The data-model handle goes first because it is bound to the MQTT handle.
  res = vexa_dm_deinit(&adapter_unit::g_dm_handle);
  if (res < 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "norvakit_destroy_adapter vexa_dm_deinit failed: -0x%04X\r\n",
              static_cast<unsigned>(-res));
    return -1;
  }
  res = vexa_mqtt_deinit(&adapter_unit::g_mqtt_handle);
  if (res < 0) {
    MV_PRINTF(LOG_COLOR_YELLOW, "norvakit_destroy_adapter vexa_mqtt_deinit failed: -0x%04X\r\n",
              static_cast<unsigned>(-res));
    return -1;
  }
  return 0;
}
