// The three clients measured by bench_mqtt_throughput behind one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct BenchTarget {
  int port;             // plain listener
  int tls_port;         // TLS listener
  std::string ca_file;  // CA of the broker certificate
  std::string ca_pem;
};

class BenchClient {
 public:
  virtual ~BenchClient() = default;
  virtual bool connect(const BenchTarget& t, bool tls, uint32_t max_tls_fragment) = 0;
  // One QoS 1 message, returns when its PUBACK arrived.
  virtual bool publish_qos1_wait(const uint8_t* payload, uint32_t len) = 0;
  // n QoS 0 messages, then one QoS 1 round trip so the broker has them all.
  virtual bool publish_qos0(uint32_t n, const uint8_t* payload, uint32_t len) = 0;
  // n QoS 1 messages with at most `window` unacknowledged; returns when all are acknowledged.
  virtual bool publish_qos1_window(uint32_t n, uint32_t window, const uint8_t* payload, uint32_t len) = 0;
  virtual void disconnect() = 0;
};

enum class ClientKind { Sdk, SdkWithLog, Mosquitto, Paho };
std::unique_ptr<BenchClient> make_client(ClientKind kind, int index);
const char* client_name(ClientKind kind);
void bench_clients_global_init();
