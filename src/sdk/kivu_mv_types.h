/** @file
 * Face SDK records, person callbacks and the shared sync state. */
#ifndef KIVU_MV_TYPES_H
#define KIVU_MV_TYPES_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/** Log settings of the face SDK. */
typedef struct {
    int32_t lvl;             /**< threshold level: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR */
    int32_t dst;             /**< 1 = console and log files, 0 = console only */
    const char* log_path;    /**< log files go to "<log_path>/log" */
    int32_t max_size_log_mb; /**< size limit of the log directory, MiB */
} kivu_mv_log_config_t;

/**
 * Filled by the host and kept by pointer (never copied): it must stay valid
 * and unchanged from kivu_mv_init until the face SDK has stopped.
 * Zero-fill the record first; the trailing fields then take their defaults.
 */
typedef struct {
    uint8_t public_instance;   /**< 1: MQTT host "<product_key>.<mqtt_url>"; 0: mqtt_url */
    const char* mqtt_url;      /**< required */
    const char* http2_url;     /**< required */
    const char* product_key;   /**< required */
    const char* reserved_secret; /**< not read by the SDK */
    const char* device_name;   /**< required */
    const char* device_secret; /**< required */
    const char* data_path;     /**< directory of the group files, required */
    int32_t update_mode;       /**< 0: skip faces already added with the same picture digest */
    kivu_mv_log_config_t cfg_log;  /**< log folder and limits */
    void* mqtt_handle;         /**< the host's MQTT handle, required */
    void* dm_handle;           /**< the host's data-model handle, required */

    /** Optional, for a private or staging deployment; 0 / NULL keeps the
     * production endpoints and trust. */
    uint16_t mqtt_port;        /**< own MQTT connection (norvasdk_init); 0 = 443 */
    uint16_t http2_port;       /**< file upload; 0 = 443 */
    const char* http2_host;    /**< file upload host; NULL = "<product_key>.<http2_url>" */
    const char* ca_cert;       /**< PEM text of the trusted root for the file upload, the
                                * own MQTT connection and the HTTPS downloads;
                                * NULL = corvid_mv_ca_cert */

    /** Face pictures a sync job downloads at once, ahead of the face being
     * applied, each over its own kept-alive connection; the person
     * callbacks still run one at a time, in the description's order, on the
     * sync thread. At most twice this many pictures are held in memory.
     * 0 = 4; 1 = one picture at a time, each over a new connection, handed
     * over before the next is downloaded; above 32 = 32. */
    int32_t picture_prefetch;

    /** Largest sync description a job takes, in bytes; a longer one fails
     * the job and leaves the group file as it was. The description is kept
     * in a file of the data directory while the job runs, so this much room
     * may be used there. 0 = 512 MiB. */
    int64_t sync_description_max;
    /** Largest face picture, in bytes; a longer one fails only its face
     * (it goes into the failed list). 0 = 16 MiB. */
    int64_t picture_max;
} kivu_mv_config_t;

/** Handed to the add-person callback; valid only during the call. */
typedef struct {
    char face_id[64];  /**< face id from the cloud */
    char user_info[1024];  /**< user text from the cloud */
    int32_t valid;           /**< 1 */
    uint32_t pic_size;       /**< 0 when features are given instead */
    uint8_t* pic_data;       /**< NULL when features are given */
    char** features;         /**< NULL when absent */
    int32_t feature_num;  /**< entries in features */
    uint8_t reserved[60];  /**< zero */
} kivu_person_t;

/** 0 or -1 = added, anything else = failed. */
typedef int (*kivu_add_person_cb)(kivu_person_t* person, void* user_data);
/** 0 = deleted, anything else = failed. */
typedef int (*kivu_delete_person_cb)(const char* face_id, void* user_data);
/** The result is only logged. */
typedef int (*kivu_delete_all_cb)(void* user_data);

/** Register before kivu_mv_init; a NULL callback is allowed (the call then fails).
 * @param callback called for each person a sync adds
 * @param user_data handed back to it
 */
void register_add_person(kivu_add_person_cb callback, void* user_data);
/** Sets the callback that deletes one person from the local database.
 * @param callback called for each face a sync deletes
 * @param user_data handed back to it
 */
void register_delete_person(kivu_delete_person_cb callback, void* user_data);
/** Sets the callback that empties the local database.
 * @param callback called when a sync clears the library
 * @param user_data handed back to it
 */
void register_delete_all(kivu_delete_all_cb callback, void* user_data);

/** Sync status (1 while a sync job runs) and progress (0.0 .. 1.0).
 * @param status 1 while a sync job runs, 0 otherwise
 */
void set_deploy_status(int status);
/** Sets the progress of the running sync (0.0 .. 1.0).
 * @param schedule the progress
 */
void set_deploy_process(float schedule);
/** 1 while a sync job runs, else 0.
 * @return the sync status
 */
int get_deploy_status(void);
/** Progress of the running sync (0.0 .. 1.0).
 * @return the progress
 */
float get_deploy_process(void);
/** Ends a sync job: frees whichever tree is not NULL (sync_json first), then clears the status.
 * @param local_json the group's tree, or NULL
 * @param sync_json the sync description's tree, or NULL
 */
void quit_sync(struct cJSON* local_json, struct cJSON* sync_json);

/** @cond internal */
/** Face SDK state. The callbacks and the record are read without a lock. */
extern kivu_mv_config_t* g_kivu_mv_config;
extern int g_flag_is_running;  /**< 1 while the face SDK runs */
extern void* g_mqtt_handle;  /**< the MQTT handle in use */
extern void* g_dm_handle;  /**< the data-model handle in use */

/** Guarded by their locks; use the functions above. The locks are usable
 * from load time on; initialising them again while unlocked is harmless. */
extern int g_is_deploying;
extern float g_schedule;  /**< sync progress */
extern pthread_mutex_t g_lock_is_deploying;  /**< guards g_is_deploying */
extern pthread_mutex_t g_lock_schedule;  /**< guards g_schedule */

extern kivu_add_person_cb g_pell_Corvid_AddPersonDataCallback;  /**< add-person callback */
extern void* g_pell_Corvid_AddPersonDataCallback_usr;  /**< its user data */
extern kivu_delete_person_cb g_pell_Corvid_DelPersonDataCallback;  /**< delete-person callback */
extern void* g_pell_Corvid_DelPersonDataCallback_usr;  /**< its user data */
extern kivu_delete_all_cb g_pell_Corvid_DelAllDataCallback;  /**< delete-all callback */
extern void* g_pell_Corvid_DelAllDataCallback_usr;  /**< its user data */

/** Own-connection mode only (the SDK opens the MQTT connection itself). */
extern pthread_t g_mqtt_process_thread;
extern pthread_t g_mqtt_recv_thread;  /**< receive thread */
extern uint8_t g_mqtt_process_thread_running;  /**< 1 while the process thread runs */
extern uint8_t g_mqtt_recv_thread_running;  /**< 1 while the receive thread runs */
/** @endcond */
extern sem_t g_sem_mqtt_loop;  /**< posted by mqtt_loop at start and end */

#ifdef __cplusplus
}
#endif

#endif /* KIVU_MV_TYPES_H */
