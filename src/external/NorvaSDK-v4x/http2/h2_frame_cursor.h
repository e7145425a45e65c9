/* Tracks HTTP/2 frame boundaries in the bytes a server sends, so the reader
 * can ask the network for exactly the rest of the current frame part and
 * hand every complete part over at once instead of waiting for a full
 * buffer. Pure: bytes in, no I/O. */
#ifndef H2_FRAME_CURSOR_H
#define H2_FRAME_CURSOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define H2_FRAME_HEADER_LEN 9

typedef struct {
    uint8_t header[H2_FRAME_HEADER_LEN];
    uint8_t header_len;    /* header bytes seen of the current frame */
    uint32_t payload_left; /* payload bytes still to come once the header is complete */
} h2_frame_cursor_t;

void h2_frame_cursor_reset(h2_frame_cursor_t *cursor);

/* Bytes up to the end of the current header or payload (never 0). */
uint32_t h2_frame_cursor_need(const h2_frame_cursor_t *cursor);

/* Walks over len bytes, which may span any number of frames. */
void h2_frame_cursor_advance(h2_frame_cursor_t *cursor, const uint8_t *data, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* H2_FRAME_CURSOR_H */
