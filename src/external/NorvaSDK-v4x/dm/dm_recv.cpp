// Receive handlers: incoming thing-model publishes to typed records for the
// application handler. Malformed messages are logged and dropped; nothing
// here ever answers the platform.
#include <string.h>

#include "core_diag.h"
#include "core_dm.h"
#include "core_log.h"
#include "dm_parse.h"
#include "vexa_state.h"

// direction goes into byte 3 and msg_id into bytes 7 to 10, most significant byte first: msg_id
// 0x01020304 gives 01 02 03 04.
void dm_diag(const vexa_sysdep_portfile_t *sysdep, uint8_t direction, uint32_t msg_id) {
  const uint8_t record[11] = {0x00,
                              0x30,
                              0x01,
                              direction,
                              0x00,
                              0x31,
                              0x04,
                              static_cast<uint8_t>(msg_id >> 24),
                              static_cast<uint8_t>(msg_id >> 16),
                              static_cast<uint8_t>(msg_id >> 8),
                              static_cast<uint8_t>(msg_id)};
  core_diag(sysdep, STATE_DM_DIAG, record, sizeof(record));
}

namespace {

// Topic levels of the two topic families.
enum : uint32_t {
  // Levels count from 1 after the leading '/'. In /sys/pk/dn/thing/service/id the product key is
  // level 2 and the service id level 6. In /ext/rrpc/rid/sys/pk/dn/thing/service/id the rrpc id is
  // level 3 and the service id level 9.
  kSysProductKey = 2,
  kSysDeviceName = 3,
  kSysServiceId = 6,
  kRrpcId = 3,
  kRrpcProductKey = 5,
  kRrpcDeviceName = 6,
  kRrpcServiceId = 9,
};

// One incoming publish being turned into a record; owns the level copies.
class Incoming {
 public:
  // A null handle or packet, or a packet that is not a publish, sets dm_ to null, so wanted() is
  // false and the destructor frees nothing. Handler and userdata are read once per message. A null
  // topic or payload gets length 0, so level lookups on it fail.
  Incoming(void *userdata, const vexa_mqtt_recv_t *packet) : dm_(static_cast<dm_handle_t *>(userdata)) {
    if (dm_ == nullptr || packet == nullptr || packet->type != VEXA_MQTTRECV_PUBLISH) {
      dm_ = nullptr;
      return;
    }
    handler_ = dm_->recv_handler.load();
    userdata_ = dm_->userdata.load();
    topic_ = packet->data.pub.topic;
    topic_len_ = packet->data.pub.topic_len;
    payload_ = reinterpret_cast<const char *>(packet->data.pub.payload);
    payload_len_ = packet->data.pub.payload_len;
    if (topic_ == nullptr) topic_len_ = 0;
    if (payload_ == nullptr) payload_len_ = 0;
    memset(&record_, 0, sizeof(record_));
  }
  ~Incoming() {
    for (uint32_t i = 0; i < copies_; i++) dm_->sysdep->core_sysdep_free(copy_[i]);
  }
  Incoming(const Incoming &) = delete;
  Incoming &operator=(const Incoming &) = delete;

  // Whether there is anyone to deliver to.
  bool wanted() const { return dm_ != nullptr && handler_ != nullptr; }
  const vexa_sysdep_portfile_t *sysdep() const { return dm_->sysdep; }

  void start(vexa_dm_recv_type_t type, const char *log_line) {
    record_.type = type;
    core_log(dm_->sysdep, STATE_DM_LOG_RECV, log_line);
  }

  // A NUL-terminated copy of topic level n, released with this object.
  int32_t level(uint32_t n, char **out) {
    const char *text = nullptr;
    uint32_t len = 0;
    int32_t res = dm_topic_level(topic_, topic_len_, n, &text, &len);
    if (res < 0) return res;
    // copy_ has four slots, and the most any handler takes is four levels (sync service invoke:
    // product key, device name, rrpc id and service id). The copies are freed when this object
    // leaves scope, right after deliver returns, so the application must copy any string it keeps.
    auto *copy = static_cast<char *>(dm_->sysdep->core_sysdep_malloc(len + 1, DM_MODULE_NAME));
    if (copy == nullptr) return STATE_SYS_NO_MEMORY;
    memcpy(copy, text, len);
    copy[len] = '\0';
    copy_[copies_++] = copy;
    *out = copy;
    return STATE_SUCCESS;
  }

  // Product key and device name at the given levels.
  int32_t identity(uint32_t pk_level, uint32_t dn_level) {
    // Stops at the first failure: the device name is copied only when the product key was.
    int32_t res = level(pk_level, &record_.product_key);
    if (res == STATE_SUCCESS) res = level(dn_level, &record_.device_name);
    return res;
  }

  const char *payload() const { return payload_; }
  uint32_t payload_len() const { return payload_len_; }
  vexa_dm_recv_t &record() { return record_; }

  // Runs the application handler on the calling thread with the data-model handle, the record and
  // the user data. Every string in the record is valid only during this call.
  void deliver() { handler_(dm_, &record_, userdata_); }

 private:
  dm_handle_t *dm_;
  vexa_dm_recv_handler_t handler_ = nullptr;
  void *userdata_ = nullptr;
  const char *topic_ = nullptr;
  uint32_t topic_len_ = 0;
  const char *payload_ = nullptr;
  uint32_t payload_len_ = 0;
  vexa_dm_recv_t record_;
  char *copy_[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t copies_ = 0;
};

// Parses "id" and "params" of a request into the record's fields. A request
// whose id is not a number cannot be answered and is dropped with the rest.
bool _dm_request(Incoming &in, uint64_t *msg_id, char **params, uint32_t *params_len) {
  const char *p = nullptr;
  // A publish without a payload cannot carry an id, so it is dropped like a malformed one. params
  // is cast because the record's field is not const.
  if (in.payload() == nullptr) return false;
  if (dm_parse_request(in.payload(), in.payload_len(), msg_id, &p, params_len) < 0) return false;
  *params = const_cast<char *>(p);
  return true;
}

}  // namespace

// The reply diagnostic (direction 1) is reported only after the whole reply has parsed, just
// before delivery. message is null in the record when the reply had none.
void dm_recv_generic_reply(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  Incoming in(userdata, packet);
  if (!in.wanted()) return;
  in.start(VEXA_DMRECV_GENERIC_REPLY, "DM recv generic reply\r\n");
  if (in.identity(kSysProductKey, kSysDeviceName) < 0) return;
  dm_generic_reply_t reply;
  if (in.payload() == nullptr || dm_parse_generic_reply(in.payload(), in.payload_len(), &reply) < 0) {
    core_log(in.sysdep(), STATE_DM_LOG_PARSE_FAILED, "DM parse generic reply failed\r\n");
    return;
  }
  auto &r = in.record().data.generic_reply;
  r.msg_id = reply.msg_id;
  r.code = reply.code;
  r.data = const_cast<char *>(reply.data);
  r.data_len = reply.data_len;
  r.message = const_cast<char *>(reply.message);
  r.message_len = reply.message_len;
  dm_diag(in.sysdep(), 1, reply.msg_id);
  in.deliver();
}

void dm_recv_property_set(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  Incoming in(userdata, packet);
  if (!in.wanted()) return;
  in.start(VEXA_DMRECV_PROPERTY_SET, "DM recv property set\r\n");
  if (in.identity(kSysProductKey, kSysDeviceName) < 0) return;
  auto &r = in.record().data.property_set;
  if (!_dm_request(in, &r.msg_id, &r.params, &r.params_len)) {
    core_log(in.sysdep(), STATE_DM_LOG_PARSE_FAILED, "DM parse property set failed\r\n");
    return;
  }
  in.deliver();
}

// Unlike property set and sync service invoke, a request that fails to parse is dropped here
// without a parse-failure log line.
void dm_recv_async_service_invoke(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  Incoming in(userdata, packet);
  if (!in.wanted()) return;
  in.start(VEXA_DMRECV_ASYNC_SERVICE_INVOKE, "DM recv async service invoke\r\n");
  auto &r = in.record().data.async_service_invoke;
  if (in.identity(kSysProductKey, kSysDeviceName) < 0 || in.level(kSysServiceId, &r.service_id) < 0) return;
  if (!_dm_request(in, &r.msg_id, &r.params, &r.params_len)) return;
  in.deliver();
}

void dm_recv_sync_service_invoke(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  Incoming in(userdata, packet);
  if (!in.wanted()) return;
  in.start(VEXA_DMRECV_SYNC_SERVICE_INVOKE, "DM recv sync service invoke\r\n");
  auto &r = in.record().data.sync_service_invoke;
  // The sync topic has four levels to copy: product key, device name, the rrpc id that a sync
  // service reply must carry, and the service id.
  if (in.identity(kRrpcProductKey, kRrpcDeviceName) < 0 || in.level(kRrpcId, &r.rrpc_id) < 0 ||
      in.level(kRrpcServiceId, &r.service_id) < 0) {
    return;
  }
  if (!_dm_request(in, &r.msg_id, &r.params, &r.params_len)) {
    core_log(in.sysdep(), STATE_DM_LOG_PARSE_FAILED, "DM parse sync service failed\r\n");
    return;
  }
  in.deliver();
}

namespace {

// Raw payloads are passed on unparsed. The record points at the publish payload, which may be null
// with length 0.
void _dm_recv_raw(const vexa_mqtt_recv_t *packet, void *userdata, vexa_dm_recv_type_t type) {
  Incoming in(userdata, packet);
  if (!in.wanted()) return;
  in.start(type, "DM recv raw data\r\n");
  if (in.identity(kSysProductKey, kSysDeviceName) < 0) return;
  auto &r = in.record().data.raw_data;
  r.data = reinterpret_cast<uint8_t *>(const_cast<char *>(in.payload()));
  r.data_len = in.payload_len();
  in.deliver();
}

}  // namespace

void dm_recv_raw_data(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  _dm_recv_raw(packet, userdata, VEXA_DMRECV_RAW_DATA);
}

void dm_recv_raw_data_reply(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  _dm_recv_raw(packet, userdata, VEXA_DMRECV_RAW_DATA_REPLY);
}

void dm_recv_raw_sync_service_invoke(void *, const vexa_mqtt_recv_t *packet, void *userdata) {
  Incoming in(userdata, packet);
  if (!in.wanted()) return;
  in.start(VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE, "DM recv raw sync service invoke\r\n");
  auto &r = in.record().data.raw_service_invoke;
  // Three copies are taken here: the rrpc id, then the product key and the device name.
  if (in.level(kRrpcId, &r.rrpc_id) < 0 || in.identity(kRrpcProductKey, kRrpcDeviceName) < 0) return;
  r.data = reinterpret_cast<uint8_t *>(const_cast<char *>(in.payload()));
  r.data_len = in.payload_len();
  in.deliver();
}
