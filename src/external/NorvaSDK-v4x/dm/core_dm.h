// Internals of the data-model module shared by its files (and its fuzz target).
#ifndef CORE_DM_H
#define CORE_DM_H

#include <stdint.h>

#include <atomic>

#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"
#include "vexa_sysdep.h"

#define DM_MODULE_NAME "dm"
#define DM_RECV_TOPIC_COUNT 10

// The handle has no lock of its own; the fields that the receive thread, the
// sending threads and the MQTT release notification share are atomic.
struct dm_handle_t {
  const vexa_sysdep_portfile_t *sysdep;
  std::atomic<void *> mqtt_handle;
  std::atomic<vexa_dm_recv_handler_t> recv_handler;
  std::atomic<void *> userdata;
  std::atomic<uint8_t> post_reply;
};

struct dm_recv_topic_t {
  const char *topic;
  vexa_mqtt_recv_handler_t handler;
};

// The ten receive filters with their handlers, in registration order.
extern const dm_recv_topic_t g_dm_recv_topics[DM_RECV_TOPIC_COUNT];

// Receive handlers (userdata = the data-model handle).
void dm_recv_generic_reply(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);
void dm_recv_property_set(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);
void dm_recv_async_service_invoke(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);
void dm_recv_sync_service_invoke(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);
void dm_recv_raw_data(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);
void dm_recv_raw_data_reply(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);
void dm_recv_raw_sync_service_invoke(void *mqtt_handle, const vexa_mqtt_recv_t *packet, void *userdata);

// Reports the 11-byte diagnostic record: 0 = request sent, 1 = reply received.
void dm_diag(const vexa_sysdep_portfile_t *sysdep, uint8_t direction, uint32_t msg_id);

#endif  // CORE_DM_H
