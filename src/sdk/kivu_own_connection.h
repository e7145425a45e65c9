// Handlers of the own-connection mode, given to the device SDK.
#pragma once

#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"

// Logs connection events.
void mqtt_event_handler(void* handle, const vexa_mqtt_event_t* event, void* userdata);

// Answers synchronous service calls through face_event_handler with a reply of
// code 200 on the data-model handle it was called with; logs other messages.
void dm_recv_handler(void* dm_handle, const vexa_dm_recv_t* recv, void* userdata);
