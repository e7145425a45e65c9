// Small HTTPS client of the face SDK: the connection record, URL parsing and
// the transport (DNS, TCP connect with a time-out, TLS handshake, certificate
// check, raw reads and writes). Requests and responses: mirova_http_request.h.
//
// Functions return 0 or a negative mbedTLS-style code unless stated; codes of
// this module's own (HTTPS_ERR_*) sit outside mbedTLS's range and are rendered
// by https_strerror. A record belongs to one thread at a time.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_HOST_SIZE 256
#define HTTP_PORT_SIZE 8
#define HTTP_PATH_SIZE 512
#define HTTP_FIELD_SIZE 512
#define HTTP_RBUF_SIZE 2048
/** Connect, handshake and read time-out. */
#define HTTPS_TIMEOUT_MS 5000
/** Default overall time limit of one request (see https_set_deadline). */
#define HTTPS_DEADLINE_MS 120000

/** This module's own codes (mbedTLS's are between -0x0001 and -0x7FFF). */
#define HTTPS_ERR_BAD_URL (-0x8101)       /**< URL malformed or does not fit the record */
#define HTTPS_ERR_REQUEST_SIZE (-0x8102)  /**< request head does not fit its buffer */
#define HTTPS_ERR_MALFORMED (-0x8103)     /**< response not understood */
#define HTTPS_ERR_NO_LENGTH (-0x8104)     /**< neither Content-Length nor chunked */
#define HTTPS_ERR_TRUNCATED (-0x8105)     /**< peer closed before the body was complete */
#define HTTPS_ERR_NO_MEMORY (-0x8106)     /**< body buffer could not grow */
#define HTTPS_ERR_BAD_ARG (-0x8107)       /**< null record, URL or buffer */
#define HTTPS_ERR_URL_CHARS (-0x8108)     /**< URL holds a blank or a control character */
#define HTTPS_ERR_URL_SCHEME (-0x8109)    /**< URL scheme other than http or https */
#define HTTPS_ERR_DEADLINE (-0x810A)      /**< request outlasted its overall deadline */

/** A parsed URL. */
typedef struct {
  unsigned char https; /**< 1 = TLS, 0 = plain TCP */
  char host[HTTP_HOST_SIZE];  /**< host name or address */
  char port[HTTP_PORT_SIZE]; /**< decimal text */
  char path[HTTP_PATH_SIZE]; /**< path and query, starting with '/' */
} http_url_t;

/** Request or response head fields. */
typedef struct {
  char method[8];                     /**< request: streamed requests */
  int status;                         /**< response status code */
  char content_type[HTTP_FIELD_SIZE]; /**< request: streamed requests */
  long content_length;                /**< chunked responses: sum of chunk sizes so far */
  unsigned char chunked;              /**< 1 = chunked transfer coding */
  unsigned char close;                /**< 1 = "Connection: close" */
  char location[HTTP_FIELD_SIZE];     /**< response "location:" value */
  char referrer[HTTP_FIELD_SIZE];     /**< request referrer */
  char cookie[HTTP_FIELD_SIZE];       /**< response "set-cookie:"; request: extra header text */
  char boundary[HTTP_FIELD_SIZE];     /**< carried, not used */
} http_header_t;

/** TLS state of a connection (mbedTLS). */
typedef struct {
  int verify; /**< 1 = a failed certificate verification fails the connection */
  mbedtls_net_context ssl_fd; /**< fd -1 while closed */
  mbedtls_entropy_context entropy;  /**< entropy source */
  mbedtls_ctr_drbg_context ctr_drbg;  /**< random generator */
  mbedtls_ssl_context ssl;  /**< TLS session */
  mbedtls_ssl_config conf;  /**< TLS configuration */
  mbedtls_x509_crt cacert;  /**< trusted certificates */
} http_tls_t;

/** One HTTP(S) connection with its request, response and receive state. */
typedef struct {
  http_url_t url;          /**< where the connection goes */
  http_header_t request;   /**< head of the request being sent */
  http_header_t response;  /**< head of the answer being read */
  http_tls_t tls;          /**< TLS state (https only) */
  /** Bytes left in the current chunk; -1 while a size line is expected, -2
   * while the trailer after the last chunk is read. */
  long chunk_left;
  char r_buf[HTTP_RBUF_SIZE + 1]; /**< receive buffer, plus room for a terminating zero */
  long r_len;                     /**< unparsed bytes in r_buf */
  int header_end;                 /**< blank line after the response head seen */
  char* body;                     /**< the caller's body buffer */
  long body_size;                 /**< its capacity (one byte is kept for a terminating zero) */
  long body_len;                  /**< bytes stored */
  /** 0: body is a fixed buffer. Otherwise body is a malloc block that
   * http_parse enlarges to hold the whole body, up to body_max bytes. */
  long body_max;
  /** Overall time limit of each request on this record in ms (connect,
   * handshake, request and the whole answer); 0 = the process default of
   * https_set_deadline. Kept when the record reconnects. */
  long deadline_ms;
  long long deadline_at; /**< internal: monotonic ms when the request in progress ends, 0 = none */
  unsigned char http10;     /**< internal: the answer's status line said HTTP/1.0 */
  unsigned char keep_alive; /**< internal: the answer carried "Connection: keep-alive" */
  unsigned char peer_closed; /**< internal: end of stream seen, later reads return 0 at once */
  unsigned char reusable;   /**< internal: the last answer left the connection fit for reuse */
} http_conn_t;

/** Splits "http://host:port/path?query#fragment". The scheme is matched
 * without regard to case; without one ("host/path", "host:80/path") the URL
 * is plain HTTP. The port defaults to "443" / "80" and the path to "/"; a
 * query directly after the authority gets the path "/" ("h?x=1" -> "/?x=1");
 * the fragment is dropped. Returns 0, or, with nothing stored:
 * HTTPS_ERR_URL_CHARS when any byte of the URL is a blank or a control
 * character (0x00-0x20, 0x7F; such bytes would end the request line);
 * HTTPS_ERR_URL_SCHEME for a scheme other than http and https;
 * HTTPS_ERR_BAD_URL when the host is empty, the port is not 1..65535, or a
 * part does not fit (authority of 1024 bytes or more, host over 255, path
 * over 511 characters); nothing is cut. */
int parse_url(const char* url, unsigned char* https, char* host, char* port, char* path);

/** Sets the overall time limit, in ms, of every later request of the process
 * whose record leaves deadline_ms at 0 (http_download's records do): from
 * the choice of the connection to the end of the answer. A request still
 * running then fails with HTTPS_ERR_DEADLINE. ms <= 0 restores the default,
 * HTTPS_DEADLINE_MS (120 s). */
void https_set_deadline(long ms);
/** Starts the deadline of a request on conn: from now, deadline_ms or the
 * process default. Reads and the handshake stop when it passes. The calls of
 * mirova_http_request.h do this themselves; before it, only the per-read
 * and connect time-outs apply. */
void https_begin_request(http_conn_t* conn);

/** Replaces the trusted root for every later connect of the process: PEM text
 * (one or more certificates), copied. NULL restores the built-in
 * corvid_mv_ca_cert. The face SDK hands its configuration's ca_cert here. */
void https_set_ca_cert(const char* pem);

/** Zeroes the record, prepares the TLS contexts when https is 1; returns 0. */
int https_init(http_conn_t* conn, unsigned char https, int verify);
/** DNS, non-blocking connect and TLS handshake (TLS 1.2 at least), all
 * three within HTTPS_TIMEOUT_MS together, or the request's deadline when
 * that is nearer (then HTTPS_ERR_DEADLINE). With verify set, a certificate that does not verify
 * (unknown CA, other host name) gives -0x2700 after the handshake. Returns 0
 * or a negative code; on failure the caller still calls https_close. One
 * connect per https_init. Ignores SIGPIPE for the whole process. */
int https_connect(http_conn_t* conn, const char* host, const char* port);
/** Writes all of data; returns len, or the failing call's result (<= 0). */
int https_write(http_conn_t* conn, const char* data, int len);
/** One read of at most len bytes, waiting up to 5 s (less when the request's
 * deadline is nearer): the count; 0 at end of stream (peer FIN, or a TLS
 * close notification), once every byte sent before it was returned, and at
 * once on every later call; or a negative code (MBEDTLS_ERR_NET_CONN_RESET
 * for a reset, MBEDTLS_ERR_SSL_TIMEOUT, HTTPS_ERR_DEADLINE, ...). */
int https_read(http_conn_t* conn, char* buf, int len);
/** Sends the TLS close notification, closes the socket, frees the TLS
 * contexts. Returns 0; a second call is harmless. */
int https_close(http_conn_t* conn);

/** Text of a code (this module's own or mbedTLS's) into buf; returns buf. */
const char* https_strerror(int code, char* buf, size_t len);

#ifdef __cplusplus
}
#endif
