// URL splitting. Parts that do not fit are refused rather than cut: a cut
// path or host would fetch some other object.
#include <string.h>

#include "mirova_https.h"

namespace {

constexpr size_t kAuthorityMax = 1023;  // the authority's work buffer is 1024 bytes

bool valid_port(const char* p, size_t n) {
  if (n == 0 || n > 5) return false;
  long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

extern "C" int parse_url(const char* url, unsigned char* https, char* host, char* port,
                         char* path) {
  if (!url || !https || !host || !port || !path) return HTTPS_ERR_BAD_ARG;
  host[0] = port[0] = path[0] = '\0';
  const char* rest = url;
  if (strncmp(url, "http://", 7) == 0) {
    *https = 0;
    rest = url + 7;
  } else if (strncmp(url, "https://", 8) == 0) {
    *https = 1;
    rest = url + 8;
  } else {
    *https = 0;
  }

  const char* slash = strchr(rest, '/');
  size_t auth_len = slash ? (size_t)(slash - rest) : strlen(rest);
  if (auth_len > kAuthorityMax) return HTTPS_ERR_BAD_URL;
  const char* p = slash ? slash : "/";
  if (strlen(p) >= HTTP_PATH_SIZE) return HTTPS_ERR_BAD_URL;

  const char* colon = static_cast<const char*>(memchr(rest, ':', auth_len));
  size_t host_len = colon ? (size_t)(colon - rest) : auth_len;
  if (host_len >= HTTP_HOST_SIZE) return HTTPS_ERR_BAD_URL;
  const char* port_text = *https ? "443" : "80";
  size_t port_len = strlen(port_text);
  if (colon) {
    size_t n = auth_len - host_len - 1;
    if (n > 0) {  // "host:" keeps the default port
      if (!valid_port(colon + 1, n)) return HTTPS_ERR_BAD_URL;
      port_text = colon + 1;
      port_len = n;
    }
  }

  memcpy(host, rest, host_len);
  host[host_len] = '\0';
  memcpy(port, port_text, port_len);
  port[port_len] = '\0';
  strcpy(path, p);
  return 0;
}
