// The frame cursor must find every frame boundary however the bytes are
// split, so the reader never asks the network for bytes past a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2_frame_cursor.h"

namespace {

std::string frame(uint32_t payload_len) {
  std::string f = {static_cast<char>(payload_len >> 16), static_cast<char>(payload_len >> 8),
                   static_cast<char>(payload_len), 4, 0, 0, 0, 0, 0};
  return f + std::string(payload_len, 'x');
}

TEST(H2FrameCursor, NeedStopsAtEachHeaderAndPayloadWhateverTheSplit) {
  // Frames of 0, 1, 6 and 16384 payload bytes back to back.
  std::string bytes = frame(0) + frame(1) + frame(6) + frame(16384);
  std::vector<size_t> boundaries = {9, 18, 19, 28, 34, 43, 43 + 16384};
  for (size_t chunk : {1u, 2u, 5u, 9u, 4096u}) {
    h2_frame_cursor_t c;
    h2_frame_cursor_reset(&c);
    size_t pos = 0;
    std::vector<size_t> seen;
    while (pos < bytes.size()) {
      uint32_t need = h2_frame_cursor_need(&c);
      ASSERT_GT(need, 0u);
      size_t take = std::min<size_t>({need, chunk, bytes.size() - pos});
      h2_frame_cursor_advance(&c, reinterpret_cast<const uint8_t*>(bytes.data()) + pos, static_cast<uint32_t>(take));
      pos += take;
      if (take == need) seen.push_back(pos);
    }
    EXPECT_EQ(seen, boundaries) << "chunk " << chunk;
    EXPECT_EQ(h2_frame_cursor_need(&c), 9u);
  }
}

TEST(H2FrameCursor, OneAdvanceMaySpanSeveralFrames) {
  std::string bytes = frame(3) + frame(0) + frame(2).substr(0, 10);
  h2_frame_cursor_t c;
  h2_frame_cursor_reset(&c);
  h2_frame_cursor_advance(&c, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(h2_frame_cursor_need(&c), 1u);  // one payload byte of the third frame left
}

}  // namespace
