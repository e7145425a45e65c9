// URL splitting: scheme, authority, query and fragment, default ports, and
// refusal (never a cut) of URLs that would put something else on the wire.
#include <gtest/gtest.h>

#include <string>

#include "mirova_https.h"

namespace {

struct Split {
  int ret;
  unsigned https;
  std::string host, port, path;
};

Split split(const std::string& url) {
  Split s{};
  unsigned char https = 9;
  char host[HTTP_HOST_SIZE], port[HTTP_PORT_SIZE], path[HTTP_PATH_SIZE];
  s.ret = parse_url(url.c_str(), &https, host, port, path);
  s.https = https;
  s.host = host;
  s.port = port;
  s.path = path;
  return s;
}

TEST(ParseUrl, SplitsSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    unsigned https;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"https://files.example.com", 1, "files.example.com", "443", "/"},
      {"http://h:8080/a/b?x=1", 0, "h", "8080", "/a/b?x=1"},
      {"http://h/p", 0, "h", "80", "/p"},
      {"https://127.0.0.1:65535/x", 1, "127.0.0.1", "65535", "/x"},  // five digits kept
      {"https://h:/x", 1, "h", "443", "/x"},                         // empty port: default
      {"h.example/face/1.jpg", 0, "h.example", "80", "/face/1.jpg"},  // no scheme: plain HTTP
      {"HTTPS://h/x", 1, "h", "443", "/x"},  // the scheme in any case
      {"Http://h/x", 0, "h", "80", "/x"},
      {"https://h?x=1", 1, "h", "443", "/?x=1"},  // a query right after the host
      {"https://h:8443?x=1", 1, "h", "8443", "/?x=1"},
      {"https://h/p?q=1#frag", 1, "h", "443", "/p?q=1"},  // the fragment stays here
      {"https://h#frag/x?y", 1, "h", "443", "/"},
      {"https://h/p#", 1, "h", "443", "/p"},
      {"h:8080/x", 0, "h", "8080", "/x"},  // no scheme, a port
      {"https://h/a%0D%0Ab", 1, "h", "443", "/a%0D%0Ab"},  // escaped bytes stay escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Split s = split(c.url);
    EXPECT_EQ(s.ret, 0);
    EXPECT_EQ(s.https, c.https);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.path, c.path);
  }
}

TEST(ParseUrl, KeepsAPathUpToTheRecordsCapacity) {
  std::string path = "/" + std::string(HTTP_PATH_SIZE - 2, 'p');  // 511 characters
  Split s = split("https://h" + path);
  EXPECT_EQ(s.ret, 0);
  EXPECT_EQ(s.path, path);
}

TEST(ParseUrl, RefusesPartsThatDoNotFitInsteadOfCuttingThem) {
  const std::string host255(255, 'h');
  struct Case {
    std::string what, url;
  } cases[] = {
      {"path of 512", "https://h/" + std::string(HTTP_PATH_SIZE - 1, 'p')},
      {"host of 256", "https://" + host255 + "h/x"},
      {"authority of 1024", "https://" + std::string(1024, 'a') + "/x"},
      {"authority of 5000 without a path", "http://" + std::string(5000, 'a')},
      {"port of six digits", "https://h:123456/x"},
      {"port above 65535", "https://h:65536/x"},
      {"port 0", "https://h:0/x"},
      {"port with letters", "https://h:80a/x"},
      {"negative port", "https://h:-1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Split s = split(c.url);
    EXPECT_EQ(s.ret, HTTPS_ERR_BAD_URL);
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.path, "");
  }
  EXPECT_EQ(split("https://" + host255 + "/x").ret, 0);
}

// The URL goes into the request line and the Host field: a CR LF (or any
// other control character, or a blank) would end them there and let the
// URL's author add fields or whole requests.
TEST(ParseUrl, RefusesBlanksControlCharactersAndOtherSchemesWhole) {
  struct Case {
    std::string what, url;
    int ret;
  } cases[] = {
      {"CR LF in the path", "https://h/face.jpg HTTP/1.1\r\nHost: h\r\n\r\nPOST /admin HTTP/1.1", HTTPS_ERR_URL_CHARS},
      {"LF alone", "https://h/a\nX-Evil: 1", HTTPS_ERR_URL_CHARS},
      {"CR in the host", "https://h\rX: 1/a", HTTPS_ERR_URL_CHARS},
      {"blank in the path", "https://h/a b", HTTPS_ERR_URL_CHARS},
      {"tab in the query", "https://h/a?b=\t", HTTPS_ERR_URL_CHARS},
      {"control character in the fragment", "https://h/a#\x01", HTTPS_ERR_URL_CHARS},
      {"DEL", "https://h/a\x7f", HTTPS_ERR_URL_CHARS},
      {"escape before the scheme", "\x1bhttps://h/a", HTTPS_ERR_URL_CHARS},
      {"leading blank", " https://h/a", HTTPS_ERR_URL_CHARS},
      {"ftp", "ftp://h/a", HTTPS_ERR_URL_SCHEME},
      {"file", "file:///etc/passwd", HTTPS_ERR_URL_SCHEME},
      {"a scheme without an authority", "mailto:someone@h", HTTPS_ERR_URL_SCHEME},
      {"https without slashes", "https:h/a", HTTPS_ERR_BAD_URL},
      {"no host", "https:///a", HTTPS_ERR_BAD_URL},
      {"no host, a port", "https://:443/a", HTTPS_ERR_BAD_URL},
      {"nothing", "", HTTPS_ERR_BAD_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Split s = split(c.url);
    EXPECT_EQ(s.ret, c.ret);
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.path, "");
  }
  // Bytes above 0x7F are not control characters: percent-encoding them is
  // the server's business.
  EXPECT_EQ(split("https://h/caf\xc3\xa9.jpg").ret, 0);
}

}  // namespace
