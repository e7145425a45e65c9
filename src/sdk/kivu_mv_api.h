/** @file
 * Face SDK: the host application's interface. */
#ifndef KIVU_MV_API_H
#define KIVU_MV_API_H

#include <stdint.h>

#include "kivu_mv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#include "kivu_mv_version.h"

/** A recognition result, filled by the host (zero-filled first). The reserved
 * areas are not read. Texts in the fixed arrays need no terminator when they
 * fill the array. */
typedef struct {
    uint8_t reserved0[128];  /**< not read */
    char device_id[32];      /**< first part of the cloud picture name */
    uint64_t time_msec;      /**< ms since 1970; required when is_realtime is 0 */
    int32_t is_realtime;     /**< 1 = event now, 0 = history post with time_msec */
    int32_t is_matched;      /**< 1 = "OnMatched", any other value = "OnDetect" */
    char user_pic_id[64];  /**< face id of the matched person */
    char user_info[260];  /**< user text of the matched person */
    int32_t similarity;  /**< match score */
    uint32_t pic_len;        /**< bytes at pic_data */
    uint8_t reserved1[12];  /**< not read */
    const uint8_t* pic_data; /**< the captured picture */
    const char* pic_name;    /**< last part of the cloud picture name */
    uint8_t reserved2[432];  /**< not read */
} kivu_mv_match_result_t;

/** Longest wait of kivu_mv_deinit for a running sync job, in ms. */
#define KIVU_MV_DEINIT_JOB_WAIT_MS 30000

/** Starts the face SDK with the host's record (kept by pointer): validates it,
 * starts logging, uploads every group file of data_path and adopts the two
 * handles. A group file that cannot be uploaded (file endpoint unreachable)
 * does not fail the start: it is retried in the background, with a pause
 * from 1 s doubling up to 5 min, until it goes up.
 * @param config the host's record, kept by pointer until kivu_mv_deinit
 * @return 1 = running (also when already running), -2 = invalid record,
 *         -1 = other failure
 */
int kivu_mv_init(kivu_mv_config_t* config);
/** Stops the face SDK: sync requests start no job from now on; a running
 * sync job is asked to stop at its next face (it saves and uploads what the
 * host already applied) and waited for, up to KIVU_MV_DEINIT_JOB_WAIT_MS;
 * the background upload retry is stopped (an upload in progress is waited
 * for, bounded by its own time-outs).
 * @return the log teardown's result once nothing of the face SDK uses the
 *         record or the person callbacks any more; -1 when the job did not
 *         end in time: it then still runs, and the record and the callbacks
 *         must stay valid until a later kivu_mv_deinit returns something else
 */
int kivu_mv_deinit(void);

/** Answers one synchronous service call. response / response_len must be
 * NULL / 0 on entry; a response text, when produced, is malloc'ed and the
 * caller frees it after sending it as the reply (code 200). 0 = handled,
 * -1 = rejected (no reply).
 * @param service_id_len length of service_id
 * @param service_id the service's identifier
 * @param params_len length of params
 * @param params the call's JSON parameters
 * @param response receives the response text (malloc'ed), or stays NULL
 * @param response_len receives its length
 * @return 0 or -1
 */
int face_event_handler(int32_t service_id_len, const char* service_id, int32_t params_len,
                       const char* params, char** response, uint32_t* response_len);

/** 0 when no sync job runs, -1 when one runs (or no memory); the response
 * reports the status: {"SyncPicStatus": n}.
 * @param response receives the response text (malloc'ed)
 * @param response_len receives its length
 * @return 0 or -1
 */
int pre_sync_face_pic(char** response, uint32_t* response_len);

/** Reports a recognition result: uploads the picture, then sends "OnMatched"
 * or "OnDetect" as an event (realtime) or a history post. 0 or -1.
 * @param result the result, filled by the host
 * @return 0 or -1
 */
int upload_match_result(const kivu_mv_match_result_t* result);

/** Own-connection mode: the face SDK opens and drives the MQTT connection
 * itself (not used by hosts that pass their handles to kivu_mv_init).
 * norvasdk_init: 0 or -1; mqtt_loop: blocks while the SDK runs, posts
 * g_sem_mqtt_loop (initialised by the caller) at start and end; returns 0.
 * norvasdk_deinit: 0 or -1.
 * @param config the host's record (credentials, endpoints, trust)
 * @return 0 or -1
 */
int norvasdk_init(kivu_mv_config_t* config);
/** Runs the own MQTT connection until the SDK stops; 0.
 * @return 0
 */
int mqtt_loop(void);
/** Stops and releases the own MQTT connection; 0 or -1.
 * @return 0 or -1
 */
int norvasdk_deinit(void);

/** Version of the face SDK library the program runs with, e.g. "4.0.1" (a
 * static text); KIVU_MV_VERSION is the version of the headers.
 * @return the version text, never null
 */
const char* kivu_mv_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVU_MV_API_H */
