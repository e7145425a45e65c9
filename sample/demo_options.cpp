#include "demo_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivu_mv_api.h"

const char kDemoUsage[] =
    "please run like this: ./mirova_demo a1ZkVmRwQ3x pellaTest4 xxxxxxxxxxxxxxxxxxxxyyyyyyyyyyyy path log_path\n";

namespace {

bool parse_port(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

ParseResult parse_demo_options(int argc, char** argv, DemoOptions* out, std::string* reason) {
  // Answered here so that packaging and support scripts need no credentials.
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("mirova_demo %s\n", kivu_mv_version());
    std::exit(0);
  }
  if (argc < 6) return ParseResult::kUsage;
  out->product_key = argv[1];
  out->device_name = argv[2];
  out->device_secret = argv[3];
  out->data_path = argv[4];
  out->log_path = argv[5];
  for (int i = 6; i < argc; i++) {
    std::string opt = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need_value = [&]() -> bool {
      if (value == nullptr || *value == '\0') {
        *reason = "option " + opt + " needs a value";
        return false;
      }
      i++;
      return true;
    };
    if (opt == "--mqtt-url") {
      if (!need_value()) return ParseResult::kBad;
      out->mqtt_url = value;
    } else if (opt == "--http2-url") {
      if (!need_value()) return ParseResult::kBad;
      out->http2_url = value;
    } else if (opt == "--http2-host") {
      if (!need_value()) return ParseResult::kBad;
      out->http2_host = value;
    } else if (opt == "--ca-file") {
      if (!need_value()) return ParseResult::kBad;
      out->ca_file = value;
    } else if (opt == "--public-instance") {
      if (!need_value()) return ParseResult::kBad;
      if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) {
        *reason = "--public-instance takes 0 or 1, not '" + std::string(value) + "'";
        return ParseResult::kBad;
      }
      out->public_instance = value[0] - '0';
    } else if (opt == "--mqtt-port" || opt == "--http2-port") {
      if (!need_value()) return ParseResult::kBad;
      uint16_t* port = opt == "--mqtt-port" ? &out->mqtt_port : &out->http2_port;
      if (!parse_port(value, port)) {
        *reason = opt + " takes a port number 1..65535, not '" + std::string(value) + "'";
        return ParseResult::kBad;
      }
    } else {
      *reason = "unknown option '" + opt + "'";
      return ParseResult::kBad;
    }
  }
  return ParseResult::kOk;
}
