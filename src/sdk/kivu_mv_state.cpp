// Face SDK globals, person-callback registration and the sync status.
#include <cjson/cJSON.h>

#include "kivu_mv_types.h"

extern "C" {

// The host's record, stored by kivu_mv_init and read from it later without a lock; the SDK keeps
// only this pointer.
kivu_mv_config_t* g_kivu_mv_config = nullptr;
// 1 while the SDK runs; kivu_mv_init, mqtt_loop and dm_recv_handler access it only with __atomic
// acquire loads and release stores.
int g_flag_is_running = 0;
void* g_mqtt_handle = nullptr;
void* g_dm_handle = nullptr;

// 1 while a sync job runs; read and written only under g_lock_is_deploying, through
// set_deploy_status and get_deploy_status.
int g_is_deploying = 0;
// Sync progress from 0.0 to 1.0, read and written only under g_lock_schedule.
float g_schedule = 0.0f;
// Statically initialised so a status query that races the SDK start never
// touches an uninitialised mutex.
pthread_mutex_t g_lock_is_deploying = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_lock_schedule = PTHREAD_MUTEX_INITIALIZER;

// Each callback and its user data are set together by one register function and handed back
// together when the callback is called.
kivu_add_person_cb g_pell_Corvid_AddPersonDataCallback = nullptr;
void* g_pell_Corvid_AddPersonDataCallback_usr = nullptr;
kivu_delete_person_cb g_pell_Corvid_DelPersonDataCallback = nullptr;
void* g_pell_Corvid_DelPersonDataCallback_usr = nullptr;
kivu_delete_all_cb g_pell_Corvid_DelAllDataCallback = nullptr;
void* g_pell_Corvid_DelAllDataCallback_usr = nullptr;

// The two driver threads of norvasdk_init and their running flags, which are read and written with
// atomic acquire/release helpers.
pthread_t g_mqtt_process_thread;
pthread_t g_mqtt_recv_thread;
uint8_t g_mqtt_process_thread_running = 0;
uint8_t g_mqtt_recv_thread_running = 0;
// Initialised by the caller; mqtt_loop posts it once when it starts and once when it returns.
sem_t g_sem_mqtt_loop;

void register_add_person(kivu_add_person_cb callback, void* user_data) {
    g_pell_Corvid_AddPersonDataCallback = callback;
    g_pell_Corvid_AddPersonDataCallback_usr = user_data;
}

void register_delete_person(kivu_delete_person_cb callback, void* user_data) {
    g_pell_Corvid_DelPersonDataCallback = callback;
    g_pell_Corvid_DelPersonDataCallback_usr = user_data;
}

void register_delete_all(kivu_delete_all_cb callback, void* user_data) {
    g_pell_Corvid_DelAllDataCallback = callback;
    g_pell_Corvid_DelAllDataCallback_usr = user_data;
}

void set_deploy_status(int status) {
    pthread_mutex_lock(&g_lock_is_deploying);
    g_is_deploying = status;
    pthread_mutex_unlock(&g_lock_is_deploying);
}

void set_deploy_process(float schedule) {
    pthread_mutex_lock(&g_lock_schedule);
    g_schedule = schedule;
    pthread_mutex_unlock(&g_lock_schedule);
}

// The value is copied under the lock and the copy is returned, so the reader never races a writer.
int get_deploy_status(void) {
    pthread_mutex_lock(&g_lock_is_deploying);
    int status = g_is_deploying;
    pthread_mutex_unlock(&g_lock_is_deploying);
    return status;
}

float get_deploy_process(void) {
    pthread_mutex_lock(&g_lock_schedule);
    float schedule = g_schedule;
    pthread_mutex_unlock(&g_lock_schedule);
    return schedule;
}

// sync_json is freed before local_json, and the status is cleared only after both trees are freed,
// so a reader that sees status 0 sees a job whose trees are already gone.
void quit_sync(struct cJSON* local_json, struct cJSON* sync_json) {
    if (sync_json != nullptr) cJSON_Delete(sync_json);
    if (local_json != nullptr) cJSON_Delete(local_json);
    set_deploy_status(0);
}

}  // extern "C"
