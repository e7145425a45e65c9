/*
 * Turns the demo's command line into DemoOptions. Arguments beginning with "--" are options
 * wherever they appear; all others are collected in order as positionals. The device secret must
 * come from exactly one source: a fifth positional, --secret-file, or the non-empty env_secret
 * value. The function returns kUsage for a wrong positional count, kBad with a message in reason
 * for malformed input, and kOk otherwise; --version prints and exits before any of this.
 * read_secret_file takes the secret from the first line of a regular file that group and others
 * cannot access.
 */
#include "demo_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kivu_mv_api.h"

const char kDemoUsage[] =
    "please run like this: ./mirova_demo a1ZkVmRwQ3x pellaTest4 xxxxxxxxxxxxxxxxxxxxyyyyyyyyyyyy path log_path\n";

const char kDemoUsageForms[] =
    "usage: mirova_demo PRODUCT_KEY DEVICE_NAME DEVICE_SECRET DATA_PATH LOG_PATH [OPTIONS]\n"
    "       mirova_demo PRODUCT_KEY DEVICE_NAME DATA_PATH LOG_PATH --secret-file PATH [OPTIONS]\n"
    "       MIROVA_DEVICE_SECRET=SECRET mirova_demo PRODUCT_KEY DEVICE_NAME DATA_PATH LOG_PATH [OPTIONS]\n"
    "options: --secret-file PATH (mode 0600 or stricter), --quiet, --mqtt-url HOST, --mqtt-port N,\n"
    "         --public-instance 0|1, --http2-url HOST, --http2-host HOST, --http2-port N, --ca-file PATH\n";

// Used here only in messages; the caller passes the variable's value in as env_secret.
const char kSecretEnv[] = "MIROVA_DEVICE_SECRET";

namespace {

// The whole text must be a decimal number from 1 to 65535; "80x", "0", "70000" and "" are
// rejected, while strtol still accepts a leading blank or sign, so " +80" gives 80. On failure
// *port is left unchanged.
bool parse_port(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno only on overflow, so a stale value must be cleared first.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// On failure returns false with a message in reason and leaves secret untouched. The descriptor is
// closed on every path.
bool read_secret_file(const std::string& path, std::string* secret, std::string* reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot read --secret-file '" + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // fstat on the opened descriptor; directories, devices and pipes are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *reason = "--secret-file '" + path + "' is not a regular file";
    return false;
  }
  // Checked on the opened file, so a swap of the path after the check does not count.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    char mode[8];
    // Only the permission bits, as four octal digits, such as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *reason = "refusing --secret-file '" + path + "': group or others may access it (mode " + mode +
              "); make it readable by its owner only (chmod 600)";
    return false;
  }
  char buf[1024];
  // A single read of at most 1024 bytes; only the first line of what it returns is used.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) {
    *reason = "cannot read --secret-file '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::string text(buf, static_cast<size_t>(n));
  // Cuts at the first CR or LF, so "abc\r\n" gives "abc"; with neither, npos keeps the whole text.
  // A file whose first line is empty fails even if later lines hold text.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) {
    *reason = "--secret-file '" + path + "' holds no secret on its first line";
    return false;
  }
  *secret = text;
  return true;
}

// Options are handled in one pass, then the secret sources are checked against each other. Only
// after that are the positionals assigned and the secret file read, so a file error is reported
// only for an otherwise valid command line.
ParseResult parse_demo_options(int argc, char** argv, const char* env_secret, DemoOptions* out,
                               std::string* reason) {
  // Answered here so that packaging and support scripts need no credentials.
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("mirova_demo %s\n", kivu_mv_version());
    std::exit(0);
  }
  if (argc < 2) return ParseResult::kUsage;
  std::vector<const char*> positional;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    // An argument with a single dash, such as "-q", counts as a positional.
    if (opt.rfind("--", 0) != 0) {
      positional.push_back(argv[i]);
      continue;
    }
    // need_value consumes the next argument and rejects a missing or empty one. A next argument
    // starting with "--" is still taken as the value: "--mqtt-url --quiet" sets the URL to
    // "--quiet".
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need_value = [&]() -> bool {
      if (value == nullptr || *value == '\0') {
        *reason = "option " + opt + " needs a value";
        return false;
      }
      i++;
      return true;
    };
    if (opt == "--quiet") {
      out->quiet = true;
    } else if (opt == "--secret-file") {
      if (!need_value()) return ParseResult::kBad;
      out->secret_file = value;
    } else if (opt == "--mqtt-url") {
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
      // Only "0" or "1" gets here, so this yields 0 or 1.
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
  // An empty variable counts as not given.
  bool env_given = env_secret != nullptr && *env_secret != '\0';
  bool elsewhere = !out->secret_file.empty() || env_given;
  // Five positionals mean the secret is on the command line, which conflicts with either other
  // source.
  if (positional.size() == 5 && elsewhere) {
    *reason = std::string("device secret given twice: on the command line and ") +
              (out->secret_file.empty() ? std::string("in ") + kSecretEnv : "by --secret-file");
    return ParseResult::kBad;
  }
  if (!out->secret_file.empty() && env_given) {
    *reason = std::string("device secret given twice: by --secret-file and in ") + kSecretEnv;
    return ParseResult::kBad;
  }
  // Four positionals are needed when the secret comes from elsewhere, five otherwise; four
  // positionals with neither file nor variable is a usage error.
  if (positional.size() != (elsewhere ? 4u : 5u)) return ParseResult::kUsage;
  size_t k = 0;
  out->product_key = positional[k++];
  out->device_name = positional[k++];
  // Positional order is product key, device name, secret when present, data path, log path.
  if (!elsewhere) out->device_secret = positional[k++];
  out->data_path = positional[k++];
  out->log_path = positional[k++];
  if (!out->secret_file.empty()) {
    if (!read_secret_file(out->secret_file, &out->device_secret, reason)) return ParseResult::kBad;
  } else if (env_given) {
    out->device_secret = env_secret;
  }
  return ParseResult::kOk;
}
