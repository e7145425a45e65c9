// mirova_demo: the host program of the face SDK. It owns the device SDK
// connection (adapter mode), starts the face SDK, answers the cloud's
// services through it and reports four test recognition results every 30
// seconds until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "adapter.h"
#include "demo_options.h"
#include "kivu_mv_api.h"
#include "mirova_log.h"
#include "vexa_print.h"

namespace demo {

// Defaults of the platform's regional endpoints; the options override them.
const char kDefaultMqttUrl[] = "iot-as-mqtt.norva-cloud.example";
const char kDefaultHttp2Url[] = "iot-as-http2.norva-cloud.example";

volatile sig_atomic_t g_flag_is_running = 1;
volatile sig_atomic_t g_caught_signal = 0;

// Only async-signal-safe work here; the main loop logs the catch.
void sig_handler(int sig) {
  g_caught_signal = sig;
  g_flag_is_running = 0;
}

void note_signal() {
  static bool logged = false;
  if (g_caught_signal != 0 && !logged) {
    logged = true;
    MV_PRINTF(LOG_COLOR_GREEN, "catch the signal SIGINT %d\n", static_cast<int>(g_caught_signal));
  }
}

// Sleeps up to `seconds`, waking early once SIGINT arrived.
void sleep_while_running(int seconds) {
  for (int i = 0; i < seconds * 10 && g_flag_is_running; i++) usleep(100 * 1000);
  note_signal();
}

int add_person(kivu_person_t* person, void*) {
  MV_PRINTF(LOG_COLOR_GREEN, "add face to local database: %s\n", person->face_id);
  for (int i = 0; i < person->feature_num; i++) {
    MV_PRINTF(LOG_COLOR_GREEN, "face feature: %s\n", person->features[i]);
  }
  return 0;
}

int del_person(const char* face_id, void*) {
  MV_PRINTF(LOG_COLOR_GREEN, "del face from local database: %s\n", face_id);
  return 0;
}

int del_all_face(void*) {
  MV_PRINTF(LOG_COLOR_GREEN, "delete all done\r\n");
  return 0;
}

struct TestCase {
  const char* picture;
  const char* pic_name;
  int32_t is_realtime;
  int32_t is_matched;
  const char* user_pic_id;
  uint64_t time_msec;
  const char* log_line;
};

const TestCase kCases[4] = {
    {"case1", "test_realtime", 1, -1, "", 0, "realtime_ret %d\r\n"},
    {"case2", "test_match_realtime", 1, 1, "bafz6wh040b4task", 0, "match_realtime_ret %d\r\n"},
    {"case3", "test_none_realtime", 0, -1, "", 1626871517000ULL, "none_realtime_ret %d\r\n"},
    {"case4", "test_match_none_realtime", 0, 1, "bafz6wh040b4task", 1626871517000ULL,
     "match_none_realtime %d\r\n"},
};

void report_pass(kivu_mv_match_result_t (&results)[4]) {
  for (int i = 0; i < 4; i++) {
    int ret = upload_match_result(&results[i]);
    MV_PRINTF(LOG_COLOR_GREEN, kCases[i].log_line, ret);
  }
}

// The device secret as the console shows it: the first four characters,
// as the MQTT sign-in's log line shows the password.
std::string masked_secret(const std::string& secret) { return secret.substr(0, 4) + "..."; }

bool read_text_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !out->empty();
}

}  // namespace demo

using namespace demo;

int main(int argc, char** argv) {
  DemoOptions opts;
  std::string reason;
  ParseResult parsed = parse_demo_options(argc, argv, std::getenv(kSecretEnv), &opts, &reason);
  // Children (the log store's shell commands) do not inherit the secret.
  unsetenv(kSecretEnv);
  switch (parsed) {
    case ParseResult::kUsage:
      // Exit status 2 so that a service manager sees the bad start.
      MV_PRINTF(LOG_COLOR_CYAN, "%s", kDemoUsage);
      std::fputs(kDemoUsageForms, stderr);
      return 2;
    case ParseResult::kBad:
      MV_PRINTF(LOG_COLOR_CYAN, "%s", kDemoUsage);
      std::fprintf(stderr, "mirova_demo: %s\n", reason.c_str());
      return 2;
    case ParseResult::kOk:
      break;
  }
  // Quiet: nothing of the libraries nor of the demo's own console lines;
  // the face SDK's log files are still written.
  if (opts.quiet) vexa_set_print_hook(vexa_print_discard, nullptr);
  std::string ca_pem;
  if (!opts.ca_file.empty() && !read_text_file(opts.ca_file, &ca_pem)) {
    MV_PRINTF(LOG_COLOR_CYAN, "%s", kDemoUsage);
    std::fprintf(stderr, "mirova_demo: cannot read --ca-file '%s'\n", opts.ca_file.c_str());
    return 2;
  }
  MV_PRINTF(LOG_COLOR_GREEN, "args: %s %s %s %s %s\n", opts.product_key.c_str(), opts.device_name.c_str(),
            masked_secret(opts.device_secret).c_str(), opts.data_path.c_str(), opts.log_path.c_str());

  // SIGTERM (what a service manager sends) ends the program like SIGINT: the
  // teardown lets a running sync stop and save what the host applied.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
    perror("[DUZO-DAZ] signal error.\n");
    return 1;
  }

  register_add_person(add_person, nullptr);
  register_delete_person(del_person, nullptr);
  register_delete_all(del_all_face, nullptr);

  kivu_mv_config_t config;
  std::memset(&config, 0, sizeof(config));
  config.public_instance = static_cast<uint8_t>(opts.public_instance);
  config.mqtt_url = opts.mqtt_url.empty() ? kDefaultMqttUrl : opts.mqtt_url.c_str();
  config.http2_url = opts.http2_url.empty() ? kDefaultHttp2Url : opts.http2_url.c_str();
  config.product_key = opts.product_key.c_str();
  config.reserved_secret = "qX4vTn8LpR2wKd7Z";
  config.device_name = opts.device_name.c_str();
  config.device_secret = opts.device_secret.c_str();
  config.data_path = opts.data_path.c_str();
  config.update_mode = 1;
  config.cfg_log.lvl = 1;
  config.cfg_log.dst = 1;
  config.cfg_log.log_path = opts.log_path.c_str();
  config.cfg_log.max_size_log_mb = 10;
  config.mqtt_port = opts.mqtt_port;
  config.http2_port = opts.http2_port;
  config.http2_host = opts.http2_host.empty() ? nullptr : opts.http2_host.c_str();
  config.ca_cert = ca_pem.empty() ? nullptr : ca_pem.c_str();
  adapter_set_ca_cert(config.ca_cert);

  bool started = false;
  while (demo::g_flag_is_running) {
    MV_PRINTF(LOG_COLOR_GREEN, "adapter mode init.\n");
    if (norvakit_init_adapter(&config) != 1) {
      MV_PRINTF(LOG_COLOR_YELLOW, "[DUZO-DAZ] init failed, retry 3s later.\n");
      sleep_while_running(3);
      continue;
    }
    if (kivu_mv_init(&config) == 1) {
      started = true;
      break;
    }
    MV_PRINTF(LOG_COLOR_GREEN, "init failed, retry 3s later.\n");
    sleep_while_running(3);
    kivu_mv_deinit();
    norvakit_destroy_adapter();
  }
  if (!started) {
    // SIGINT before the face SDK ran: nothing to report, nothing to tear down.
    note_signal();
    MV_PRINTF(LOG_COLOR_GREEN, "adapter mode destroy.\n");
    return 0;
  }
  MV_PRINTF(LOG_COLOR_GREEN, "mirova sdk init done.\n");

  static const uint8_t kNoPicture[7] = {0};
  uint8_t pictures[4][7];
  kivu_mv_match_result_t results[4];
  for (int i = 0; i < 4; i++) {
    std::memset(&results[i], 0, sizeof(results[i]));
    std::memcpy(pictures[i], kNoPicture, sizeof(kNoPicture));
    std::memcpy(pictures[i], kCases[i].picture, std::strlen(kCases[i].picture));
    std::snprintf(results[i].device_id, sizeof(results[i].device_id), "%s", "device_id");
    results[i].pic_data = pictures[i];
    results[i].pic_len = 7;
    results[i].pic_name = kCases[i].pic_name;
    results[i].is_realtime = kCases[i].is_realtime;
    results[i].is_matched = kCases[i].is_matched;
    std::snprintf(results[i].user_pic_id, sizeof(results[i].user_pic_id), "%s", kCases[i].user_pic_id);
    results[i].time_msec = kCases[i].time_msec;
  }

  while (demo::g_flag_is_running) {
    sleep_while_running(30);
    report_pass(results);
    results[2].time_msec += 5000;
    results[3].time_msec += 5000;
  }
  note_signal();
  report_pass(results);
  MV_PRINTF(LOG_COLOR_GREEN, "adapter mode destroy.\n");
  norvakit_destroy_adapter();
  kivu_mv_deinit();
  return 0;
}
