/* Names an application may well give its own code; the libraries must
 * neither clash with them when linking nor call them at run time. */
#ifndef OWN_NAMES_H
#define OWN_NAMES_H

int log_init(void);
int create_dir(void);
int http_get(void);
int copy_file(void);
int parse_url(void);
extern void *g_mqtt_handle; /* same type as the face SDK's, so both headers fit */
extern int own_marker;

#endif
