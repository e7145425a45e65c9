// URL splitting: scheme, authority, default ports, and refusal (never a cut)
// of parts that do not fit the connection record.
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
      {"HTTPS://h/x", 0, "HTTPS", "80", "//h/x"},  // the scheme is matched exactly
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

}  // namespace
