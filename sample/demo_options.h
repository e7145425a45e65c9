// Command line of mirova_demo: five positional arguments, then optional
// endpoint and trust settings for the local cloud or a staging deployment.
#pragma once

#include <cstdint>
#include <string>

struct DemoOptions {
  std::string product_key, device_name, device_secret, data_path, log_path;
  std::string mqtt_url;      // empty = built-in default
  std::string http2_url;     // empty = built-in default
  int public_instance = 1;
  uint16_t mqtt_port = 0;    // 0 = 443
  uint16_t http2_port = 0;   // 0 = 443
  std::string http2_host;    // empty = "<product_key>.<http2_url>"
  std::string ca_file;       // empty = the built-in root
};

enum class ParseResult { kOk, kUsage, kBad };

// kUsage: too few arguments (print the usage line, exit 0);
// kBad: an unknown option or a bad value, *reason says which (exit 2).
ParseResult parse_demo_options(int argc, char** argv, DemoOptions* out, std::string* reason);

extern const char kDemoUsage[];
