/*
 * Finds HTTP/2 frame boundaries in received bytes without doing any I/O. The cursor first collects
 * the 9-byte frame header, then reads the payload length from the header's first three bytes and
 * counts that payload down. After that it goes back to waiting for the next header.
 * h2_frame_cursor_need tells the reader how many bytes finish the current part, and
 * h2_frame_cursor_advance accepts any number of bytes. A zeroed cursor waits for a header.
 */
#include "h2_frame_cursor.h"

#include <string.h>

void h2_frame_cursor_reset(h2_frame_cursor_t *cursor) { memset(cursor, 0, sizeof(*cursor)); }

uint32_t h2_frame_cursor_need(const h2_frame_cursor_t *cursor) {
    // While the header is incomplete, it returns the header bytes still missing. For example, with
    // 4 bytes seen, it returns 5.
    if (cursor->header_len < H2_FRAME_HEADER_LEN) return H2_FRAME_HEADER_LEN - cursor->header_len;
    return cursor->payload_left;
}

void h2_frame_cursor_advance(h2_frame_cursor_t *cursor, const uint8_t *data, uint32_t len) {
    while (len > 0) {
        if (cursor->header_len < H2_FRAME_HEADER_LEN) {
            uint32_t take = H2_FRAME_HEADER_LEN - cursor->header_len;
            if (take > len) take = len;
            memcpy(cursor->header + cursor->header_len, data, take);
            cursor->header_len = static_cast<uint8_t>(cursor->header_len + take);
            data += take;
            len -= take;
            if (cursor->header_len == H2_FRAME_HEADER_LEN) {
                // The payload length is a 24-bit big-endian value, so header bytes 00 01 00 give
                // 256.
                cursor->payload_left = (static_cast<uint32_t>(cursor->header[0]) << 16) |
                                       (static_cast<uint32_t>(cursor->header[1]) << 8) | cursor->header[2];
            }
        } else {
            uint32_t take = cursor->payload_left < len ? cursor->payload_left : len;
            cursor->payload_left -= take;
            data += take;
            len -= take;
        }
        // Rewinding here also covers frames with an empty payload. A 9-byte frame whose length is
        // 0 is finished as soon as its header is, and any remaining bytes in the loop start the
        // next header.
        if (cursor->header_len == H2_FRAME_HEADER_LEN && cursor->payload_left == 0) cursor->header_len = 0;
    }
}
