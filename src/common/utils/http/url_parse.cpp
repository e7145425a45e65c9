// URL splitting. Parts that do not fit are refused rather than cut: a cut
// path or host would fetch some other object. The URL ends up in the request
// head, so a blank or control character anywhere refuses it whole: CR LF
// there would let whoever wrote the URL append headers or whole requests.
#include <string.h>
#include <strings.h>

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

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_blank_or_control(const char* s) {
  for (; *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Length of a scheme ("ALPHA *(ALPHA / DIGIT / + - .)") followed by ':' at
// the start of url, or 0.
size_t scheme_length(const char* url) {
  if (!is_alpha(url[0])) return 0;
  size_t i = 1;
  while (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.') i++;
  return url[i] == ':' ? i : 0;
}

bool scheme_is(const char* url, size_t n, const char* name) {
  return n == strlen(name) && strncasecmp(url, name, n) == 0;
}

// Finds the scheme: sets *https and *rest (the text after "scheme://", or the
// whole URL when it has none). 0 or a negative code.
int split_scheme(const char* url, unsigned char* https, const char** rest) {
  *https = 0;
  *rest = url;
  size_t n = scheme_length(url);
  if (n == 0) return 0;
  bool known = scheme_is(url, n, "http") || scheme_is(url, n, "https");
  if (strncmp(url + n, "://", 3) == 0) {
    if (!known) return HTTPS_ERR_URL_SCHEME;
    *https = scheme_is(url, n, "https") ? 1 : 0;
    *rest = url + n + 3;
    return 0;
  }
  // "host:port/path" without a scheme: a port is digits. Anything else after
  // the colon makes it a scheme without an authority ("mailto:", "https:h").
  if (is_digit(url[n + 1])) return 0;
  return known ? HTTPS_ERR_BAD_URL : HTTPS_ERR_URL_SCHEME;
}

}  // namespace

extern "C" int parse_url(const char* url, unsigned char* https, char* host, char* port,
                         char* path) {
  if (!url || !https || !host || !port || !path) return HTTPS_ERR_BAD_ARG;
  host[0] = port[0] = path[0] = '\0';
  if (has_blank_or_control(url)) return HTTPS_ERR_URL_CHARS;
  const char* rest = nullptr;
  int ret = split_scheme(url, https, &rest);
  if (ret != 0) return ret;

  // The authority ends at the path, the query or the fragment; the fragment
  // is for the client alone and never sent.
  size_t auth_len = strcspn(rest, "/?#");
  if (auth_len > kAuthorityMax) return HTTPS_ERR_BAD_URL;
  const char* p = rest + auth_len;
  size_t p_len = strcspn(p, "#");
  const bool root = p_len == 0 || *p == '?';  // the path is "/" (before any query)
  if (p_len + (root ? 1 : 0) >= HTTP_PATH_SIZE) return HTTPS_ERR_BAD_URL;

  const char* colon = static_cast<const char*>(memchr(rest, ':', auth_len));
  size_t host_len = colon ? (size_t)(colon - rest) : auth_len;
  if (host_len == 0 || host_len >= HTTP_HOST_SIZE) return HTTPS_ERR_BAD_URL;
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
  size_t at = 0;
  if (root) path[at++] = '/';
  memcpy(path + at, p, p_len);
  path[at + p_len] = '\0';
  return 0;
}
