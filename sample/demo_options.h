// Command line of mirova_demo: the device's positional arguments, with the
// device secret on the command line, in a file or in the environment, and
// optional endpoint and trust settings for the local cloud or a staging
// deployment.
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
  std::string secret_file;   // --secret-file; empty = none
  bool quiet = false;        // --quiet: the libraries and the demo print nothing
};

// The environment variable that may hold the device secret.
extern const char kSecretEnv[];

enum class ParseResult { kOk, kUsage, kBad };

// kUsage: no arguments, or the positional arguments do not match any form
// (print the usage, exit 2); kBad: an unknown option, a bad value or a
// secret that cannot be used, *reason says which (exit 2). `env_secret` is
// the value of kSecretEnv (null when unset). On kOk the secret is in
// out->device_secret, read from the file when --secret-file was given.
ParseResult parse_demo_options(int argc, char** argv, const char* env_secret, DemoOptions* out,
                               std::string* reason);

// Reads a device secret from a regular file that neither group nor others
// may access; the text up to the first line end. False with *reason set
// otherwise.
bool read_secret_file(const std::string& path, std::string* secret, std::string* reason);

extern const char kDemoUsage[];
extern const char kDemoUsageForms[];
