// Internal steps of result reporting.
#pragma once

#include "kivu_mv_api.h"

// Sends the payload (malloc'ed, taken over and freed) as a thing event on the
// face SDK's data-model handle; the send result, or -1 for missing arguments.
int result_trigger_event(const char* event_id, char* payload);

// Publishes the payload (malloc'ed, taken over and freed) as a property
// history post carrying the result's time; the publish result, or -1.
int history_result_publish(const kivu_mv_match_result_t* result, const char* event_id, char* payload);
