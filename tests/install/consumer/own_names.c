#include "own_names.h"

int own_marker;
void *g_mqtt_handle = &own_marker;

/* Each counts its calls in own_marker: the libraries must not reach them. */
int log_init(void) { return ++own_marker; }
int create_dir(void) { return ++own_marker; }
int http_get(void) { return ++own_marker; }
int copy_file(void) { return ++own_marker; }
int parse_url(void) { return ++own_marker; }
