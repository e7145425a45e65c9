#include "bench_clients.h"

#include <MQTTClient.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "mirova_log.h"
#include "posix_port.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

const char* kTopic = "/bench/load";

// ---- the device SDK ----
// The "with log" variant uses the face SDK's own state-log callback with log
// files on, as on a device; its console copy (stderr) goes to /dev/null while
// that client runs so the figures stay readable.
class FaceSdkLog {
 public:
  // Sets up the SDK's file logging once per process, because the static lambda only runs on the
  // first call, in a fresh temporary directory. If that setup failed, nothing is redirected and no
  // callback is installed. Otherwise stderr is flushed, kept as a duplicate descriptor and pointed
  // at /dev/null before the state-log callback goes in, so the callback's console copy is
  // discarded.
  void begin() {
    static bool ready = [] {
      char dir[] = "/tmp/norva_bench_log_XXXXXX";
      if (mkdtemp(dir) == nullptr) return false;
      return log_init("bench", dir, 1, LOG_LEVEL_DEBUG, 2, 0, 0) == LOG_INIT_OK;
    }();
    if (!ready) return;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
    vexa_state_set_logcb(norvasdk_state_logcb);
  }
  // The callback is detached before stderr is restored. When saved_ is -1, because begin never ran
  // or its setup failed, only the callback reset happens.
  void end() {
    vexa_state_set_logcb(nullptr);
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }

 private:
  // Duplicate of the original stderr while it is redirected, -1 otherwise.
  int saved_ = -1;
};

// Drives one SDK MQTT handle synchronously: each wait loops on vexa_mqtt_recv, through which
// packets reach on_recv, until last_ack_ or inflight_ reaches the wanted value.
class SdkClient : public BenchClient {
 public:
  SdkClient(bool with_log, int index) : with_log_(with_log), id_("sdk-" + std::to_string(index)) {}
  ~SdkClient() override { disconnect(); }

  bool connect(const BenchTarget& t, bool tls, uint32_t frag) override {
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    if (with_log_) log_.begin();
    h_ = vexa_mqtt_init();
    if (!h_) return false;
    char host[] = "127.0.0.1";
    uint16_t port = static_cast<uint16_t>(tls ? t.tls_port : t.port);
    // recv_ms bounds each vexa_mqtt_recv wait to 2 s; the heartbeat interval is 600 000 ms, ten
    // minutes.
    uint32_t recv_ms = 2000, hb = 600000;
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_HOST, host);
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_PORT, &port);
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_USERNAME, const_cast<char*>("bench"));
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_PASSWORD, const_cast<char*>("bench"));
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_CLIENTID, const_cast<char*>(id_.c_str()));
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_RECV_TIMEOUT_MS, &recv_ms);
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, &hb);
    // on_recv gets this pointer back as userdata, so the object has to outlive the handle;
    // disconnect, also run by the destructor, tears the handle down first.
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_USERDATA, this);
    vexa_mqtt_setopt(h_, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(&SdkClient::on_recv));
    if (tls) {
      vexa_sysdep_network_cred_t cred{};
      cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
      // The fragment size comes from the caller, for example 16384 or 4096 in the heap rows, and
      // only takes effect on TLS connections.
      cred.max_tls_fragment = frag;
      cred.x509_server_cert = t.ca_pem.c_str();
      cred.x509_server_cert_len = static_cast<uint32_t>(t.ca_pem.size());
      vexa_mqtt_setopt(h_, VEXA_MQTTOPT_NETWORK_CRED, &cred);
    }
    return vexa_mqtt_connect(h_) == 0;
  }

  // For QoS 1, vexa_mqtt_pub returns the packet id, and 0 or below means failure. recv is pumped
  // until on_recv records a PUBACK with that exact id. inflight_ is zeroed afterwards because this
  // message was never counted in it.
  bool publish_qos1_wait(const uint8_t* p, uint32_t len) override {
    int32_t id = vexa_mqtt_pub(h_, const_cast<char*>(kTopic), const_cast<uint8_t*>(p), len, 1);
    if (id <= 0) return false;
    while (last_ack_ != id)
      if (vexa_mqtt_recv(h_) < 0) return false;
    inflight_ = 0;
    return true;
  }

  // QoS 0 publishes return 0 on success and get no acknowledgement. The closing QoS 1 round trip
  // on the same connection only returns once a message sent after all of them is acknowledged.
  bool publish_qos0(uint32_t n, const uint8_t* p, uint32_t len) override {
    for (uint32_t i = 0; i < n; i++)
      if (vexa_mqtt_pub(h_, const_cast<char*>(kTopic), const_cast<uint8_t*>(p), len, 0) != 0) return false;
    return publish_qos1_wait(p, len);
  }

  // Before each publish, recv is pumped while inflight_ has reached window; each PUBACK lowers the
  // count in on_recv. The last loop then drains the count to zero. Example with window 10: publish
  // number 11 waits until one of the first ten is acknowledged. With window 0 the first wait loop
  // only ends when recv fails.
  bool publish_qos1_window(uint32_t n, uint32_t window, const uint8_t* p, uint32_t len) override {
    inflight_ = 0;
    for (uint32_t i = 0; i < n; i++) {
      while (inflight_ >= window)
        if (vexa_mqtt_recv(h_) < 0) return false;
      if (vexa_mqtt_pub(h_, const_cast<char*>(kTopic), const_cast<uint8_t*>(p), len, 1) <= 0) return false;
      inflight_++;
    }
    while (inflight_ > 0)
      if (vexa_mqtt_recv(h_) < 0) return false;
    return true;
  }

  // For the plain variant, saved_ stays -1, so log_.end() only clears the state-log callback.
  void disconnect() override {
    if (h_) {
      vexa_mqtt_disconnect(h_);
      vexa_mqtt_deinit(&h_);
    }
    log_.end();
  }

 private:
  // Library receive handler that acts on PUBACKs only: it records the acknowledged id for
  // publish_qos1_wait and lowers the window count, never below zero.
  static void on_recv(void*, const vexa_mqtt_recv_t* p, void* userdata) {
    auto* self = static_cast<SdkClient*>(userdata);
    if (p->type == VEXA_MQTTRECV_PUBACK) {
      self->last_ack_ = p->data.pub_ack.packet_id;
      if (self->inflight_ > 0) self->inflight_--;
    }
  }
  bool with_log_;
  std::string id_;
  FaceSdkLog log_;
  void* h_ = nullptr;
  // Starts at -1 so it cannot equal a packet id, since those are positive here.
  int32_t last_ack_ = -1;
  uint32_t inflight_ = 0;
};

// ---- libmosquitto, driven from the calling thread ----
class MosqClient : public BenchClient {
 public:
  // The client id is mosq-<index>, for example mosq-3, so the eight handles of a heap row connect
  // with distinct ids.
  explicit MosqClient(int index) : id_("mosq-" + std::to_string(index)) {}
  ~MosqClient() override { disconnect(); }

  // Creates a clean-session client with this as the callback object and ignores the fragment size.
  // An in-flight maximum of 0 removes libmosquitto's own limit, so only the window loops bound it.
  // The connect callback sets connected_ to 1 on success or -1 on refusal, and mosquitto_loop is
  // pumped from this thread until it changes.
  bool connect(const BenchTarget& t, bool tls, uint32_t) override {
    m_ = mosquitto_new(id_.c_str(), true, this);
    if (!m_) return false;
    mosquitto_username_pw_set(m_, "bench", "bench");
    mosquitto_max_inflight_messages_set(m_, 0);
    // libmosquitto also calls this for QoS 0 publishes once they are sent. That is why the count
    // is kept from going below zero, and why last_ack_ can hold a QoS 0 message id.
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* obj, int mid) {
      auto* self = static_cast<MosqClient*>(obj);
      self->last_ack_ = mid;
      if (self->inflight_ > 0) self->inflight_--;
    });
    mosquitto_connect_callback_set(m_, [](mosquitto*, void* obj, int rc) {
      static_cast<MosqClient*>(obj)->connected_ = rc == 0 ? 1 : -1;
    });
    if (tls && mosquitto_tls_set(m_, t.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) return false;
    if (mosquitto_connect(m_, "127.0.0.1", tls ? t.tls_port : t.port, 600) != MOSQ_ERR_SUCCESS) return false;
    while (connected_ == 0)
      if (mosquitto_loop(m_, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
    return connected_ == 1;
  }

  // mosquitto_publish fills in mid. Each mosquitto_loop call waits up to 1000 ms for socket
  // activity and runs callbacks, until on_publish reports that mid.
  bool publish_qos1_wait(const uint8_t* p, uint32_t len) override {
    int mid = 0;
    if (mosquitto_publish(m_, &mid, kTopic, static_cast<int>(len), p, 1, false) != 0) return false;
    while (last_ack_ != mid)
      if (mosquitto_loop(m_, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
    inflight_ = 0;
    return true;
  }

  bool publish_qos0(uint32_t n, const uint8_t* p, uint32_t len) override {
    for (uint32_t i = 0; i < n; i++) {
      if (mosquitto_publish(m_, nullptr, kTopic, static_cast<int>(len), p, 0, false) != 0) return false;
      // Flushes queued packets as they are added, so they do not all wait in libmosquitto's queue
      // for the closing round trip.
      if (mosquitto_want_write(m_)) mosquitto_loop_write(m_, 1);
    }
    return publish_qos1_wait(p, len);
  }

  // Uses the same window scheme as SdkClient, with mosquitto_loop as the pump and on_publish
  // lowering inflight_.
  bool publish_qos1_window(uint32_t n, uint32_t window, const uint8_t* p, uint32_t len) override {
    inflight_ = 0;
    for (uint32_t i = 0; i < n; i++) {
      while (inflight_ >= window)
        if (mosquitto_loop(m_, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
      if (mosquitto_publish(m_, nullptr, kTopic, static_cast<int>(len), p, 1, false) != 0) return false;
      inflight_++;
    }
    while (inflight_ > 0)
      if (mosquitto_loop(m_, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
    return true;
  }

  // Nulling m_ makes the destructor's later call do nothing after an explicit disconnect.
  void disconnect() override {
    if (m_) {
      mosquitto_disconnect(m_);
      mosquitto_destroy(m_);
      m_ = nullptr;
    }
  }

 private:
  std::string id_;
  mosquitto* m_ = nullptr;
  int last_ack_ = -1;
  int connected_ = 0;
  uint32_t inflight_ = 0;
};

// ---- Paho C synchronous client, completions through its callback thread
// (waitForCompletion without callbacks polls in 100 ms steps) ----
class PahoClient : public BenchClient {
 public:
  // Because callbacks are set, Paho runs delivered() on its own thread. So inflight_ is shared
  // between that thread and the publisher, guarded by m_, and changes are signalled through cv_.
  explicit PahoClient(int index) : id_("paho-" + std::to_string(index)) {}
  ~PahoClient() override { disconnect(); }

  bool connect(const BenchTarget& t, bool tls, uint32_t) override {
    std::string uri = std::string(tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(tls ? t.tls_port : t.port);
    if (MQTTClient_create(&c_, uri.c_str(), id_.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS)
      return false;
    // Callbacks are set before connecting; Paho needs a message-arrived handler even though
    // nothing is subscribed.
    MQTTClient_setCallbacks(c_, this, nullptr, &PahoClient::arrived, &PahoClient::delivered);
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    opts.keepAliveInterval = 600;
    opts.cleansession = 1;
    opts.username = "bench";
    opts.password = "bench";
    // Raised so that Paho's own in-flight limit sits well above the window of 10 used by the
    // throughput row.
    opts.maxInflightMessages = 65535;
    if (tls) {
      ssl.trustStore = t.ca_file.c_str();
      ssl.enableServerCertAuth = 1;
      opts.ssl = &ssl;
    }
    return MQTTClient_connect(c_, &opts) == MQTTCLIENT_SUCCESS;
  }

  // publish raises inflight_ first, so waiting for a count below 1 returns once delivered() has
  // acknowledged every QoS 1 message still outstanding, including this one.
  bool publish_qos1_wait(const uint8_t* p, uint32_t len) override {
    if (!publish(p, len, 1)) return false;
    return wait_inflight_below(1);
  }

  bool publish_qos0(uint32_t n, const uint8_t* p, uint32_t len) override {
    for (uint32_t i = 0; i < n; i++)
      if (!publish(p, len, 0)) return false;
    return publish_qos1_wait(p, len);
  }

  // Waits for inflight_ to drop below window before each publish and for zero at the end; each
  // wait gives up after 5 s.
  bool publish_qos1_window(uint32_t n, uint32_t window, const uint8_t* p, uint32_t len) override {
    for (uint32_t i = 0; i < n; i++) {
      if (!wait_inflight_below(window)) return false;
      if (!publish(p, len, 1)) return false;
    }
    return wait_inflight_below(1);
  }

  void disconnect() override {
    if (c_) {
      // Allows 100 ms for the disconnect, then destroys the client; nulling c_ makes a repeated
      // call do nothing.
      MQTTClient_disconnect(c_, 100);
      MQTTClient_destroy(&c_);
      c_ = nullptr;
    }
  }

 private:
  // The count is raised under the lock before MQTTClient_publish, because the callback thread may
  // deliver the acknowledgement before the call returns. Raising it afterwards could let
  // delivered() find 0 and skip its decrement.
  bool publish(const uint8_t* p, uint32_t len, int qos) {
    if (qos == 1) {
      std::lock_guard<std::mutex> lock(m_);
      inflight_++;
    }
    MQTTClient_deliveryToken tok = 0;
    return MQTTClient_publish(c_, kTopic, static_cast<int>(len), const_cast<uint8_t*>(p), qos, 0, &tok) ==
           MQTTCLIENT_SUCCESS;
  }
  bool wait_inflight_below(uint32_t limit) {
    std::unique_lock<std::mutex> lock(m_);
    // Returns false if inflight_ is still at or above limit after 5 s; the predicate is re-checked
    // after every wake-up.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return inflight_ < limit; });
  }
  // Frees each incoming message and its topic, then returns 1 to tell Paho it was handled.
  static int arrived(void*, char* topic, int, MQTTClient_message* msg) {
    MQTTClient_freeMessage(&msg);
    MQTTClient_free(topic);
    return 1;
  }
  // Runs on Paho's thread once per completed delivery and wakes every waiter.
  static void delivered(void* ctx, MQTTClient_deliveryToken) {
    auto* self = static_cast<PahoClient*>(ctx);
    std::lock_guard<std::mutex> lock(self->m_);
    if (self->inflight_ > 0) self->inflight_--;
    self->cv_.notify_all();
  }

  std::string id_;
  MQTTClient c_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  uint32_t inflight_ = 0;
};

}  // namespace

void bench_clients_global_init() { mosquitto_lib_init(); }

// Sdk and SdkWithLog share SdkClient and differ only in the log flag. index only shapes the client
// id. A value outside the enum gives nullptr.
std::unique_ptr<BenchClient> make_client(ClientKind kind, int index) {
  switch (kind) {
    case ClientKind::Sdk: return std::make_unique<SdkClient>(false, index);
    case ClientKind::SdkWithLog: return std::make_unique<SdkClient>(true, index);
    case ClientKind::Mosquitto: return std::make_unique<MosqClient>(index);
    case ClientKind::Paho: return std::make_unique<PahoClient>(index);
  }
  return nullptr;
}

const char* client_name(ClientKind kind) {
  switch (kind) {
    case ClientKind::Sdk: return "SDK";
    case ClientKind::SdkWithLog: return "SDK+log";
    case ClientKind::Mosquitto: return "libmosquitto";
    case ClientKind::Paho: return "Paho C";
  }
  return "?";
}
