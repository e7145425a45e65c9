/* Small helpers shared by the examples: reading the CA file, numbers from the
 * command line, the TLS credential, stopping on SIGINT, and the MQTT sign-in
 * with the two threads that drive the connection. */
#ifndef EXAMPLE_UTIL_H
#define EXAMPLE_UTIL_H

#include <stdint.h>

#include "vexa_mqtt_api.h"
#include "vexa_sysdep.h"

/* The common first arguments of the device examples. */
typedef struct {
    const char *product_key;
    const char *device_name;
    const char *device_secret;
    const char *host;
    uint16_t port;
    char *ca_pem; /* PEM text of the CA file, NUL-terminated */
} example_device_t;

/* Fills `dev` from argv[1..6] (PK DN SECRET HOST PORT CA_FILE); prints the
 * usage (with `more` naming further arguments) and returns -1 when they are
 * missing or bad. */
int example_device_args(int argc, char **argv, int extra, const char *more, example_device_t *dev);

/* The whole file as NUL-terminated text (free it), or NULL. */
char *example_read_file(const char *path, uint32_t *len);

/* A credential that checks the server against the PEM text (which must stay
 * valid while connections are made). */
vexa_sysdep_network_cred_t example_tls_cred(const char *ca_pem);

/* Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
 * later; example_wait_signal then waits for one, up to `seconds` (0 = for
 * ever), and returns it (0 when the time passed). */
void example_block_signals(void);
int example_wait_signal(int seconds);

/* Signs in to MQTT as the device, then drives the connection with a receive
 * thread and a process (keep-alive, QoS 1 resend) thread. The handlers may be
 * NULL. Returns the handle, or NULL after printing why. */
void *example_mqtt_start(const example_device_t *dev, vexa_mqtt_event_handler_t on_event,
                         vexa_mqtt_recv_handler_t on_packet);
/* Stops the threads, disconnects and releases the handle. */
void example_mqtt_stop(void **handle);

#endif
