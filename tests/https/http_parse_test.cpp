// The response parser driven through a fake connection: the wire bytes are
// handed over in pieces of every size, as the read loop does, so each
// boundary (inside a header line, a chunk-size line, a chunk's closing
// CR LF) is crossed at least once.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mirova_http_request.h"
#include "mirova_log.h"

// Allocation failures must come back as null pointers here, not as a
// sanitizer abort: a Content-Length beyond memory is one of the cases.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The parser logs every head line at DEBUG; keep the test output readable.
const bool g_quiet = (log_set_level(LOG_LEVEL_WARN), true);

// Wraps a heap-allocated http_conn_t for parsing with no socket: https_init with zeros, then
// http_parse_begin with a malloc'd body buffer of body_size bytes. The last argument is the growth
// limit: `max` when growing, 0 for a fixed buffer. The destructor frees whatever c->body points to
// at the end, so a buffer the parser replaced while growing is the one released. Tests call
// operator-> for fields and pass c.c.get() to feed.
struct Conn {
  std::unique_ptr<http_conn_t> c{new http_conn_t};
  Conn(long body_size, bool grow, long max = LONG_MAX) {
    https_init(c.get(), 0, 0);
    http_parse_begin(c.get(), static_cast<char*>(malloc(body_size)), body_size, grow ? max : 0);
  }
  ~Conn() { free(c->body); }
  std::string body() const { return std::string(c->body, c->body_len); }
  http_conn_t* operator->() { return c.get(); }
};

// Feeds wire in pieces of at most `piece` bytes; the first non-zero parse
// result, or HTTP_PARSE_MORE when the bytes ran out first.
int feed(http_conn_t* c, const std::string& wire, size_t piece) {
  // Each piece is capped by the caller's size, the free room in r_buf and the bytes left. For
  // example, a 10-byte wire with piece 3 on an empty buffer is parsed after 3, 6, 9 and 10 bytes.
  // Bytes the parser does not consume stay in r_buf and shrink the room for the next piece.
  size_t off = 0;
  while (off < wire.size()) {
    size_t room = HTTP_RBUF_SIZE - static_cast<size_t>(c->r_len);
    size_t n = std::min({piece, room, wire.size() - off});
    // With no room left and no result yet, feeding could never progress; -100 tells the test this
    // apart from any parse result it expects.
    if (n == 0) return -100;  // the parser left the buffer full without failing
    memcpy(c->r_buf + c->r_len, wire.data() + off, n);
    c->r_len += static_cast<long>(n);
    // The received bytes are kept zero-terminated after every piece. Since r_len never exceeds
    // HTTP_RBUF_SIZE here, this writes at index HTTP_RBUF_SIZE at most.
    c->r_buf[c->r_len] = '\0';
    off += n;
    int r = http_parse(c);
    if (r != HTTP_PARSE_MORE) return r;
  }
  return HTTP_PARSE_MORE;
}

// Cycles through six bytes that include CR, LF and NUL, so a body is only right if it is copied by
// length and never scanned as text or lines; 5000 bytes is 833 full cycles plus two bytes.
std::string binary_body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = "\r\n\0ab\xff"[i % 6];
  return s;
}

// Splits body into chunks of `chunk` bytes, the last one shorter, each preceded by its size in
// upper-case hex plus `ext`, then ends with the zero chunk and a blank line. For example, "abcde"
// with chunk 2 gives "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\n\r\n".
std::string chunked(const std::string& body, size_t chunk, const std::string& ext = "") {
  std::string w;
  char line[32];
  for (size_t i = 0; i < body.size(); i += chunk) {
    std::string part = body.substr(i, chunk);
    snprintf(line, sizeof line, "%zX%s\r\n", part.size(), ext.c_str());
    w += line + part + "\r\n";
  }
  return w + "0\r\n\r\n";
}

// Piece sizes from single bytes up to a whole receive buffer, so each boundary in a wire is split
// at many places.
const size_t kPieces[] = {1, 2, 3, 7, 64, 1000, HTTP_RBUF_SIZE};

// The body buffer starts at 4 bytes and must grow to hold 5000. The zero after body_len shows the
// grown buffer is still terminated.
TEST(HttpParse, FixedLengthBodyArrivesWholeAcrossAnyReadBoundaries) {
  const std::string body = binary_body(5000);
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    Conn c(4, true);
    EXPECT_EQ(feed(c.c.get(), wire, piece), HTTP_PARSE_DONE);
    EXPECT_EQ(c->response.status, 200);
    EXPECT_EQ(c->response.content_length, 5000);
    EXPECT_EQ(c.body(), body);
    EXPECT_EQ(c->body[c->body_len], '\0');
  }
}

// Four chunk sizes times seven piece sizes. content_length is expected to hold the decoded total
// of 10000 even though the head announced no length.
TEST(HttpParse, ChunkedBodyGrowsWithEveryChunkNotJustTheFirst) {
  const std::string body = binary_body(10000);
  for (size_t chunk : {1u, 10u, 333u, 4096u}) {
    const std::string wire =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, chunk);
    for (size_t piece : kPieces) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " piece " + std::to_string(piece));
      Conn c(4, true);
      EXPECT_EQ(feed(c.c.get(), wire, piece), HTTP_PARSE_DONE);
      EXPECT_EQ(c.body(), body);
      EXPECT_EQ(c->response.content_length, 10000);
    }
  }
}

// With 0xAB (171) byte chunks, 300 bytes become an "AB" chunk and an "81" (129) chunk. Each size
// line carries ";name=value", and the field name is lower case.
TEST(HttpParse, ChunkSizesAcceptExtensionsAndUpperCaseHex) {
  const std::string body = binary_body(300);
  const std::string wire = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                           chunked(body, 0xAB, ";name=value");
  Conn c(4, true);
  EXPECT_EQ(feed(c.c.get(), wire, 5), HTTP_PARSE_DONE);
  EXPECT_EQ(c.body(), body);
}

// Each wire holds no body bytes, so the answer must be reported done as soon as its framing says
// the body is empty, not wait for more reads.
TEST(HttpParse, EmptyBodiesCompleteAtTheEndOfTheHead) {
  const char* wires[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
  };
  for (const char* w : wires) {
    SCOPED_TRACE(w);
    Conn c(16, true);
    EXPECT_EQ(feed(c.c.get(), w, 3), HTTP_PARSE_DONE);
    EXPECT_EQ(c->body_len, 0);
  }
}

// A fixed 64-byte buffer. Cookie and location keep only their first blank-separated word, so "
// now" is dropped. The upper-case LOCATION is still matched, and "Connection: close" sets close to
// 1.
TEST(HttpParse, KeepsTheFirstWordOfTheHeadersThatMatter) {
  Conn c(64, false);
  const std::string wire =
      "HTTP/1.1 404 Not Found\r\nSet-Cookie: id=7; Path=/\r\nLOCATION: /elsewhere now\r\n"
      "Connection: close\r\nX-Other: 1\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(feed(c.c.get(), wire, 4), HTTP_PARSE_DONE);
  EXPECT_EQ(c->response.status, 404);
  EXPECT_STREQ(c->response.cookie, "id=7;");
  EXPECT_STREQ(c->response.location, "/elsewhere");
  EXPECT_EQ(c->response.close, 1);
  EXPECT_EQ(c.body(), "abc");
}

// An 8-byte fixed buffer keeps 7 body bytes plus the zero, yet the whole 20-byte body is consumed,
// the answer completes and content_length stays 20.
TEST(HttpParse, FixedBufferKeepsWhatFitsAndStaysTerminated) {
  Conn c(8, false);
  EXPECT_EQ(feed(c.c.get(), "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij", 6),
            HTTP_PARSE_DONE);
  EXPECT_EQ(c.body(), "0123456");
  EXPECT_EQ(c->body_size, 8);
  EXPECT_EQ(c->response.content_length, 20);
}

// Bytes after the two announced ones end the read with HTTP_PARSE_EXTRA while the body "ok" is
// complete.
TEST(HttpParse, BytesBeyondTheAnnouncedLengthStopTheReadWithTheBodyComplete) {
  Conn c(16, true);
  EXPECT_EQ(feed(c.c.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 100),
            HTTP_PARSE_EXTRA);
  EXPECT_EQ(c.body(), "ok");
}

TEST(HttpParse, RefusesResponsesItCannotFrameOrRead) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string te = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string wire;
    int result;
  } cases[] = {
      {"no length, no chunking", ok + "Connection: close\r\n\r\nbody", HTTP_PARSE_NO_LENGTH},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", HTTP_PARSE_MALFORMED},
      {"length with letters", ok + "Content-Length: 12abc\r\n\r\n", HTTP_PARSE_MALFORMED},
      {"length beyond a long", ok + "Content-Length: 99999999999999999999999\r\n\r\n",
       HTTP_PARSE_MALFORMED},
      {"negative chunk size", te + "-5\r\nhello\r\n0\r\n\r\n", HTTP_PARSE_MALFORMED},
      {"non-hex chunk size", te + "zz\r\nhello\r\n0\r\n\r\n", HTTP_PARSE_MALFORMED},
      {"empty chunk-size line", te + "\r\nhello\r\n", HTTP_PARSE_MALFORMED},
      {"chunk size beyond a long", te + "FFFFFFFFFFFFFFFFFF\r\n", HTTP_PARSE_MALFORMED},
      {"chunk data longer than announced", te + "3\r\nhello\r\n0\r\n\r\n", HTTP_PARSE_MALFORMED},
      {"head line longer than the receive buffer",
       ok + "X-Long: " + std::string(HTTP_RBUF_SIZE, 'x') + "\r\n\r\n", HTTP_PARSE_MALFORMED},
      {"chunk-size line longer than the receive buffer",
       te + "1" + std::string(HTTP_RBUF_SIZE, ' ') + "\r\n", HTTP_PARSE_MALFORMED},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{HTTP_RBUF_SIZE}}) {
      SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
      Conn conn(16, true);
      EXPECT_EQ(feed(conn.c.get(), c.wire, piece), c.result);
      // Whatever the failure, the parser must not leave r_len beyond the receive buffer.
      EXPECT_LE(conn->r_len, HTTP_RBUF_SIZE);
    }
  }
}

// Heads whose framing is ambiguous, or that are no HTTP/1.1 head at all:
// another reader could frame them differently and see another answer.
TEST(HttpParse, RefusesAmbiguousFramingAndHeadsThatAreNotHttp) {
  // Each wire must be refused whether it arrives byte by byte or all at once.
  const char* wires[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody!",
      "HTTP/1.1 200 OK\r\nContent-Length: 4, 5\r\n\r\nbody!",
      "HTTP/1.1 200 OK\r\nContent-Length: 4,\r\n\r\nbody",
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 200 OK\r\nContent-Length : 4\r\n\r\nbody",          // blank before the colon
      "HTTP/1.1 200 OK\r\nX-A: b\r\n Content-Length: 4\r\n\r\nbody",  // folded line
      "HTTP/1.1 200 OK\r\nnot a field\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
      "Http-Trace: 404\r\nContent-Length: 4\r\n\r\nbody",            // no status line
      "\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",          // left over from the last answer
      "HTTP/1.1 2000 OK\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 20 OK\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 099 Low\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/1.1 600 High\r\nContent-Length: 4\r\n\r\nbody",
      "HTTP/2 200 OK\r\nContent-Length: 4\r\n\r\nbody",
      "ICY 200 OK\r\nContent-Length: 4\r\n\r\nbody",
  };
  for (const char* w : wires) {
    for (size_t piece : {size_t{1}, size_t{HTTP_RBUF_SIZE}}) {
      SCOPED_TRACE(std::string(w) + ", piece " + std::to_string(piece));
      Conn c(16, true);
      EXPECT_EQ(feed(c.c.get(), w, piece), HTTP_PARSE_MALFORMED);
    }
  }
}

TEST(HttpParse, AcceptsEveryValidWayToFrameTheSameAnswer) {
  struct Case {
    const char* what;
    std::string wire;
    int close;
  } cases[] = {
      {"length without a blank", "HTTP/1.1 200 OK\r\nContent-Length:4\r\n\r\nbody", 0},
      {"the same length twice", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nContent-Length: 4\r\n\r\nbody", 0},
      {"the same length as a list", "HTTP/1.1 200 OK\r\nContent-Length: 4 , 4\r\n\r\nbody", 0},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 0},
      {"several interim answers with fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 9\r\n"
       "Connection: close\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
       0},
      {"a field named like the status line", "HTTP/1.1 200 OK\r\nHttp-Trace: 404\r\nHTTP: 500\r\nContent-Length: 4\r\n\r\nbody", 0},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 4\r\n\r\nbody", 0},
      {"an empty field value", "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 4\r\n\r\nbody", 0},
      {"chunked with trailer fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nbo\r\n2;x=y\r\ndy\r\n0\r\nX-Sum: 1\r\nX-B: 2\r\n\r\n", 0},
      {"close among other options", "HTTP/1.1 200 OK\r\nConnection: Upgrade, close\r\nContent-Length: 4\r\n\r\nbody", 1},
      {"HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", 1},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n\r\nbody", 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{HTTP_RBUF_SIZE}}) {
      SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
      Conn conn(16, true);
      EXPECT_EQ(feed(conn.c.get(), c.wire, piece), HTTP_PARSE_DONE);
      EXPECT_EQ(conn->response.status, 200);
      EXPECT_EQ(conn.body(), "body");
      // A complete answer leaves nothing behind in r_buf. In the case with interim answers, their
      // Content-Length and "Connection: close" fields must not affect the final answer, so close
      // stays 0.
      EXPECT_EQ(conn->r_len, 0);
      EXPECT_EQ(conn->response.close, c.close);
    }
  }
}

// The blank line that ends a chunked body may arrive on its own, after a
// pause: until then the answer is not complete, and once it is, the next
// answer on the connection starts exactly at its status line.
TEST(HttpParse, AChunkedBodyEndsOnlyWithItsFinalBlankLine) {
  // The same connection is fed three times without a reset. The zero chunk without its blank line
  // is still MORE, a lone CR is still MORE, and only the LF completes the answer. The following
  // answer is then left whole in r_buf with EXTRA.
  Conn c(16, true);
  EXPECT_EQ(feed(c.c.get(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n", 64),
            HTTP_PARSE_MORE);
  EXPECT_EQ(c.body(), "body");
  EXPECT_EQ(feed(c.c.get(), "\r", 64), HTTP_PARSE_MORE);
  const std::string next = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(feed(c.c.get(), "\n" + next, 64), HTTP_PARSE_EXTRA);
  EXPECT_EQ(std::string(c->r_buf, c->r_len), next);
}

// A body longer than any allocation must fail with HTTP_PARSE_NO_MEMORY and leave the 16-byte
// buffer in place. The allocator option set at the top makes the failed allocation return null
// instead of aborting.
TEST(HttpParse, ALengthBeyondMemoryFailsAndKeepsTheOldBuffer) {
  // The largest length a long holds leaves no room for the terminating zero.
  std::vector<std::string> lengths = {std::to_string(LONG_MAX)};
  // 10^15 bytes fits in an 8-byte long but exceeds memory, which tests the failed allocation
  // itself, not only the size arithmetic.
  if (sizeof(long) == 8) lengths.push_back("1000000000000000");
  for (const auto& length : lengths) {
    SCOPED_TRACE(length);
    Conn c(16, true);
    char* before = c->body;
    EXPECT_EQ(feed(c.c.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\nab", 64),
              HTTP_PARSE_NO_MEMORY);
    EXPECT_EQ(c->body, before);
    EXPECT_EQ(c->body_size, 16);
  }
}

// The limit includes the terminating zero: 100 body bytes need 101, so a limit of 101 fits and a
// limit of exactly 100 fails with NO_MEMORY.
TEST(HttpParse, BodyGrowsUpToItsLimitAndNoFurther) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  Conn fits(4, true, 101);
  EXPECT_EQ(feed(fits.c.get(), head + chunked(std::string(100, 'a'), 30), 9), HTTP_PARSE_DONE);
  EXPECT_EQ(fits.body(), std::string(100, 'a'));
  Conn over(4, true, 100);
  EXPECT_EQ(feed(over.c.get(), head + chunked(std::string(100, 'a'), 30), 9), HTTP_PARSE_NO_MEMORY);
}

// With no bytes received at all, http_parse returns -1 instead of asking for more.
TEST(HttpParse, EmptyBufferIsNotParsed) {
  Conn c(16, true);
  EXPECT_EQ(http_parse(c.c.get()), -1);
}

// strtoken skips leading blanks and tabs, copies one word, and returns the text after the blanks
// that follow it, so the second call returns "more". It returns null when only blanks or a line
// end come before any word. A word longer than dst is cut to size - 1 characters but still counts
// as found.
TEST(StrToken, SplitsOnBlanksAndStopsAtTheLineEnd) {
  char dst[8];
  const char* rest = strtoken(" \tname:  value more", dst, sizeof dst);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(dst, "name:");
  rest = strtoken(rest, dst, sizeof dst);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(dst, "value");
  EXPECT_STREQ(rest, "more");

  EXPECT_EQ(strtoken("   ", dst, sizeof dst), nullptr);
  EXPECT_EQ(strtoken("  \r\nnext", dst, sizeof dst), nullptr);
  EXPECT_NE(strtoken("abcdefghijkl", dst, sizeof dst), nullptr);
  EXPECT_STREQ(dst, "abcdefg");  // at most size - 1 characters
  strtoken("tail\t\t", dst, sizeof dst);
  EXPECT_STREQ(dst, "tail");
}

}  // namespace
