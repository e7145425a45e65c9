/*
 * Gives the device examples their shared setup: reading the common arguments and the CA file,
 * building the TLS credential, stopping on SIGINT or SIGTERM, and running one MQTT connection.
 * example_mqtt_start configures and connects the handle, then starts recv_loop and process_loop.
 * Both loops poll the shared running flag in the single g_mqtt record. example_block_signals must
 * run before any thread is started, so those threads inherit the blocked mask and
 * example_wait_signal can collect the signal. example_mqtt_stop clears the flag, disconnects,
 * joins the threads and only then releases the handle.
 */
#include "example_util.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "posix_port.h"
#include "vexa_state.h"

int example_device_args(int argc, char **argv, int extra, const char *more, example_device_t *dev)
{
    char *end = NULL;
    long port = argc > 5 ? strtol(argv[5], &end, 10) : 0;
    /* The argc test comes first so `*end` is only read after strtol has set it. An empty PORT
       leaves end at the start of the string, parses as 0 and is rejected. */
    if (argc < 7 + extra || *end != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "usage: %s PRODUCT_KEY DEVICE_NAME DEVICE_SECRET HOST PORT CA_FILE %s\n", argv[0],
                more ? more : "");
        return -1;
    }
    dev->product_key = argv[1];
    dev->device_name = argv[2];
    dev->device_secret = argv[3];
    dev->host = argv[4];
    dev->port = (uint16_t)port;
    /* The caller owns this buffer and frees it; the credential keeps pointing into it. */
    dev->ca_pem = example_read_file(argv[6], NULL);
    if (dev->ca_pem == NULL) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[6]);
        return -1;
    }
    return 0;
}

char *example_read_file(const char *path, uint32_t *len)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    char *text = NULL;
    long size = -1;
    /* The size comes from seeking to the end. The extra byte holds the terminator, so an empty
       file gives a one-byte buffer holding "" and a len of 0. */
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        text = malloc((size_t)size + 1);
        if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) {
            free(text);
            text = NULL;
        }
    }
    fclose(f);
    if (text == NULL) return NULL;
    text[size] = '\0';
    if (len != NULL) *len = (uint32_t)size;
    return text;
}

vexa_sysdep_network_cred_t example_tls_cred(const char *ca_pem)
{
    vexa_sysdep_network_cred_t cred;
    memset(&cred, 0, sizeof cred);
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    cred.max_tls_fragment = 16384;
    cred.x509_server_cert = ca_pem;
    /* The credential points at the caller's text rather than holding a copy, and strlen needs it
       NUL-terminated, as example_read_file makes it. */
    cred.x509_server_cert_len = (uint32_t)strlen(ca_pem);
    return cred;
}

/* Blocking and waiting use this same set, so the signals that are blocked are exactly the ones
   that get waited for. */
static sigset_t stop_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void example_block_signals(void)
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

int example_wait_signal(int seconds)
{
    sigset_t set = stop_signals();
    /* Zero or a negative count waits with no time limit. */
    if (seconds <= 0) {
        int sig = 0;
        return sigwait(&set, &sig) == 0 ? sig : 0;
    }
    struct timespec t = {seconds, 0};
    /* A timeout or an interruption makes sigtimedwait return -1, which is reported as 0. For
       example, example_wait_signal(1) returns 0 after one quiet second. */
    int sig = sigtimedwait(&set, NULL, &t);
    return sig > 0 ? sig : 0;
}

/* ---- MQTT sign-in and the two driving threads ------------------------- */

typedef struct {
    void *handle;
    pthread_t recv_thread, process_thread;
    /* Read and written atomically, because the two loop threads read it while example_mqtt_stop
       clears it. */
    int running;
    /* 2 once both threads exist, otherwise 0, so the stop function joins only the process thread
       that was actually started. */
    int threads;
    vexa_sysdep_network_cred_t cred; /* its PEM text is needed at every reconnect */
} example_mqtt_t;

/* A single record, so these helpers can drive only one MQTT connection at a time. */
static example_mqtt_t g_mqtt;

static void pause_ms(long ms)
{
    /* 200 ms splits into 0 s and 200000000 ns. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&t, NULL);
}

static void *recv_loop(void *arg)
{
    (void)arg;
    while (__atomic_load_n(&g_mqtt.running, __ATOMIC_ACQUIRE)) {
        /* Reads and dispatches what arrived (handlers run here); after a
         * lost connection it reconnects. */
        int32_t res = vexa_mqtt_recv(g_mqtt.handle);
        if (res == STATE_HANDLE_RELEASING) break;
        /* On other errors it waits 200 ms before trying again, so a broken connection does not
           spin the CPU. */
        if (res < 0) pause_ms(200);
    }
    return NULL;
}

static void *process_loop(void *arg)
{
    (void)arg;
    while (__atomic_load_n(&g_mqtt.running, __ATOMIC_ACQUIRE)) {
        /* Sends PINGREQ when due and resends unacknowledged QoS 1 publishes. */
        if (vexa_mqtt_process(g_mqtt.handle) == STATE_HANDLE_RELEASING) break;
        /* Sleeps up to one second in 100 ms steps and checks the flag between them, so a stop is
           seen within about 100 ms. */
        for (int i = 0; i < 10 && __atomic_load_n(&g_mqtt.running, __ATOMIC_ACQUIRE); i++) pause_ms(100);
    }
    return NULL;
}

void *example_mqtt_start(const example_device_t *dev, vexa_mqtt_event_handler_t on_event,
                         vexa_mqtt_recv_handler_t on_packet)
{
    /* The platform port gives the SDK memory, clock, sockets, TLS and mutexes. */
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    void *h = vexa_mqtt_init();
    if (h == NULL) {
        fprintf(stderr, "vexa_mqtt_init failed\n");
        return NULL;
    }
    uint16_t port = dev->port;
    uint32_t reconnect_ms = 1000;
    g_mqtt.cred = example_tls_cred(dev->ca_pem);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_HOST, (void *)dev->host);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_PORT, &port);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_PRODUCT_KEY, (void *)dev->product_key);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_DEVICE_NAME, (void *)dev->device_name);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_DEVICE_SECRET, (void *)dev->device_secret);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_NETWORK_CRED, &g_mqtt.cred);
    vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECONNECT_INTERVAL_MS, &reconnect_ms);
    if (on_event != NULL) vexa_mqtt_setopt(h, VEXA_MQTTOPT_EVENT_HANDLER, (void *)on_event);
    if (on_packet != NULL) vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_HANDLER, (void *)on_packet);

    /* Signs in: user name "<dn>&<pk>", password the HMAC-SHA256 of the
     * identity under the device secret (the SDK computes it). */
    int32_t res = vexa_mqtt_connect(h);
    if (res < 0) {
        fprintf(stderr, "vexa_mqtt_connect failed: -0x%04X\n", (unsigned)-res);
        vexa_mqtt_deinit(&h);
        return NULL;
    }
    g_mqtt.handle = h;
    /* Set before the threads start, otherwise their loops would exit at once. */
    g_mqtt.running = 1;
    if (pthread_create(&g_mqtt.recv_thread, NULL, recv_loop, NULL) != 0) {
        /* No thread exists yet, so the handle is closed directly; example_mqtt_stop would join a
           thread that was never created. */
        g_mqtt.running = 0;
        vexa_mqtt_disconnect(h);
        vexa_mqtt_deinit(&h);
        return NULL;
    }
    if (pthread_create(&g_mqtt.process_thread, NULL, process_loop, NULL) != 0) {
        /* threads is still 0 here, so the stop joins only the receive thread. */
        example_mqtt_stop(&h);
        return NULL;
    }
    g_mqtt.threads = 2;
    return h;
}

void example_mqtt_stop(void **handle)
{
    /* The order matters: clear the flag, disconnect, join, and only then release the handle that
       the threads were using. */
    __atomic_store_n(&g_mqtt.running, 0, __ATOMIC_RELEASE);
    /* Closing the connection wakes the receive thread; the handle is
     * released once neither thread uses it. */
    vexa_mqtt_disconnect(*handle);
    pthread_join(g_mqtt.recv_thread, NULL);
    if (g_mqtt.threads == 2) pthread_join(g_mqtt.process_thread, NULL);
    g_mqtt.threads = 0;
    vexa_mqtt_deinit(handle);
}
