/* The face SDK in own-connection mode: the shortest integration.
 *
 * The face SDK opens the MQTT connection itself (norvasdk_init), adopts its
 * handles (kivu_mv_init), and answers the cloud's face-library services on
 * its own while mqtt_loop runs. The host supplies only the three person
 * callbacks; here they keep each face as a picture file in FACE_DIR, as a
 * recognition engine would enrol it. Runs until SIGINT, then stops the loop
 * (kivu_mv_deinit) and the connection (norvasdk_deinit).
 *
 *   face_own_connection PK DN SECRET HOST MQTT_PORT CA_FILE HTTP2_PORT FACE_DIR DATA_DIR LOG_DIR
 *
 * Sync faces from the operator's side with
 *   devcloud/cloudctl sync PK DN lobby devcloud/sample_faces
 */
#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "example_util.h"
#include "kivu_mv_api.h"

static const char *g_face_dir;

/* Face ids come from the cloud: only plain names become file names. */
static int safe_name(const char *id)
{
    if (id[0] == '\0' || id[0] == '.') return 0;
    for (const char *c = id; *c; c++) {
        if (!(('a' <= *c && *c <= 'z') || ('A' <= *c && *c <= 'Z') || ('0' <= *c && *c <= '9') || *c == '-' ||
              *c == '_' || *c == '.'))
            return 0;
    }
    return 1;
}

/* Pictures keep their kind in the file name, so a viewer opens them. */
static const char *const g_kinds[] = {"png", "jpg", "bmp", "pic"};

static const char *picture_kind(const uint8_t *data, uint32_t size)
{
    if (size >= 4 && memcmp(data, "\x89PNG", 4) == 0) return "png";
    if (size >= 3 && memcmp(data, "\xff\xd8\xff", 3) == 0) return "jpg";
    if (size >= 2 && memcmp(data, "BM", 2) == 0) return "bmp";
    return "pic";
}

static void face_path(char *out, size_t size, const char *face_id, const char *kind)
{
    snprintf(out, size, "%s/face-%s.%s", g_face_dir, face_id, kind);
}

/* 0 = added; anything else puts the face on the group's failed list. */
static int add_person(kivu_person_t *person, void *user_data)
{
    (void)user_data;
    if (!safe_name(person->face_id) || person->pic_data == NULL) {
        printf("refused face '%s'\n", person->face_id);
        return 1;
    }
    char path[4096];
    face_path(path, sizeof path, person->face_id, picture_kind(person->pic_data, person->pic_size));
    FILE *f = fopen(path, "wb");
    size_t written = f ? fwrite(person->pic_data, 1, person->pic_size, f) : 0;
    if (f == NULL || fclose(f) != 0 || written != person->pic_size) {
        printf("cannot store face %s\n", person->face_id);
        return 1;
    }
    printf("added face %s (%s, %u bytes)\n", person->face_id, person->user_info, (unsigned)person->pic_size);
    fflush(stdout);
    return 0;
}

static int delete_person(const char *face_id, void *user_data)
{
    (void)user_data;
    if (!safe_name(face_id)) return 1;
    int removed = 0;
    for (size_t i = 0; i < sizeof g_kinds / sizeof g_kinds[0]; i++) {
        char path[4096];
        face_path(path, sizeof path, face_id, g_kinds[i]);
        removed += unlink(path) == 0;
    }
    printf("deleted face %s\n", face_id);
    fflush(stdout);
    return removed ? 0 : 1;
}

static int delete_all(void *user_data)
{
    (void)user_data;
    DIR *dir = opendir(g_face_dir);
    if (dir == NULL) return 1;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        const char *dot = strrchr(e->d_name, '.');
        int ours = 0;
        for (size_t i = 0; dot && i < sizeof g_kinds / sizeof g_kinds[0]; i++) ours |= strcmp(dot + 1, g_kinds[i]) == 0;
        if (strncmp(e->d_name, "face-", 5) == 0 && ours) {
            char path[4096];
            snprintf(path, sizeof path, "%s/%s", g_face_dir, e->d_name);
            unlink(path);
        }
    }
    closedir(dir);
    printf("deleted all faces\n");
    fflush(stdout);
    return 0;
}

static void *run_loop(void *arg)
{
    (void)arg;
    mqtt_loop(); /* returns once kivu_mv_deinit has run */
    return NULL;
}

int main(int argc, char **argv)
{
    example_device_t dev;
    if (example_device_args(argc, argv, 4, "HTTP2_PORT FACE_DIR DATA_DIR LOG_DIR", &dev) != 0) return 2;
    g_face_dir = argv[8];

    register_add_person(add_person, NULL);
    register_delete_person(delete_person, NULL);
    register_delete_all(delete_all, NULL);

    /* The record is kept by pointer: it lives as long as the SDK runs. */
    kivu_mv_config_t config;
    memset(&config, 0, sizeof config);
    config.public_instance = 0; /* connect to HOST itself, not "<pk>.HOST" */
    config.mqtt_url = dev.host;
    config.mqtt_port = dev.port;
    config.http2_url = dev.host;
    config.http2_host = dev.host;
    config.http2_port = (uint16_t)atoi(argv[7]);
    config.ca_cert = dev.ca_pem;
    config.product_key = dev.product_key;
    config.device_name = dev.device_name;
    config.device_secret = dev.device_secret;
    config.data_path = argv[9];
    config.update_mode = 0; /* skip faces already added with the same picture */
    config.cfg_log.lvl = 1;
    config.cfg_log.dst = 1;
    config.cfg_log.log_path = argv[10];
    config.cfg_log.max_size_log_mb = 10;

    /* The SDK's threads inherit the blocked signals; main waits for them. */
    example_block_signals();
    if (norvasdk_init(&config) != 0) {
        fprintf(stderr, "norvasdk_init failed (is the cloud up?)\n");
        return 1;
    }
    config.mqtt_handle = g_mqtt_handle;
    config.dm_handle = g_dm_handle;
    if (kivu_mv_init(&config) != 1) {
        fprintf(stderr, "kivu_mv_init failed\n");
        norvasdk_deinit();
        return 1;
    }
    sem_init(&g_sem_mqtt_loop, 0, 0);
    pthread_t loop;
    if (pthread_create(&loop, NULL, run_loop, NULL) != 0) return 1;
    sem_wait(&g_sem_mqtt_loop); /* posted when the loop starts */
    printf("face SDK running as %s/%s, faces in %s\n", dev.product_key, dev.device_name, g_face_dir);
    fflush(stdout);

    example_wait_signal(0);
    kivu_mv_deinit();
    sem_wait(&g_sem_mqtt_loop); /* posted when the loop ends */
    pthread_join(loop, NULL);
    sem_destroy(&g_sem_mqtt_loop);
    int res = norvasdk_deinit();
    free(dev.ca_pem);
    printf("stopped\n");
    return res == 0 ? 0 : 1;
}
