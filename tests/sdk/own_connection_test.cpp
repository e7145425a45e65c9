// Own-connection mode: the face SDK connects to the broker itself, answers
// service calls with its own receive handler, and stops cleanly.
#include <pthread.h>
#include <semaphore.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kivu_own_connection.h"
#include "kivu_sdk_util.h"
#include "sdk_local_cloud.h"

namespace {

using sdk_test::LocalCloud;

// Builds /ext/rrpc/<id>/sys/<product key>/<device name>/thing/service/<service>; given "+" for
// both parts it forms the broker wildcard the peer subscribes to.
std::string rrpc_topic(const std::string& rrpc_id, const std::string& service) {
  return "/ext/rrpc/" + rrpc_id + "/sys/" + sdk_test::kProductKey + "/" + sdk_test::kDeviceName +
         "/thing/service/" + service;
}

// Thread entry for mqtt_loop, which runs until kivu_mv_deinit ends it.
void* run_loop(void*) {
  mqtt_loop();
  return nullptr;
}

// free_tcp_port gives a port nothing listens on, so the connect fails, and both global handles
// must stay null.
TEST(OwnConnection, ConnectFailureLeavesNoHandles) {
  LocalCloud cloud;  // not started: nothing listens on the port below
  kivu_mv_config_t cfg = cloud.config();
  cfg.public_instance = 0;
  cfg.mqtt_url = "127.0.0.1";
  cfg.mqtt_port = static_cast<uint16_t>(norva_test::free_tcp_port());
  EXPECT_EQ(-1, norvasdk_init(&cfg));
  EXPECT_EQ(nullptr, g_mqtt_handle);
  EXPECT_EQ(nullptr, g_dm_handle);
}

TEST(OwnConnection, ServiceCallsAreAnsweredWhileTheLoopRuns) {
  LocalCloud cloud;
  ASSERT_TRUE(cloud.start());
  ASSERT_TRUE(cloud.start_broker());
  kivu_mv_config_t cfg = cloud.config();
  cfg.public_instance = 0;
  cfg.mqtt_url = "127.0.0.1";
  ASSERT_EQ(0, norvasdk_init(&cfg));

  // The loop posts this semaphore once when it is running and again when it ends, which is why the
  // test waits on it twice.
  ASSERT_EQ(0, sem_init(&g_sem_mqtt_loop, 0, 0));
  pthread_t loop;
  ASSERT_EQ(0, pthread_create(&loop, nullptr, run_loop, nullptr));
  sem_wait(&g_sem_mqtt_loop);
  ASSERT_EQ(1, g_flag_is_running);
  // A progress of 0.25 is answered as Rate 25.000000 in the schedule reply.
  set_deploy_process(0.25f);

  norva_test::Process peer;
  const std::string topic = rrpc_topic("77", "QuerySyncPicSchedule");
  // The peer subscribes to every rrpc topic, then sends one request with id 42 on rrpc id 77; the
  // SDK's reply comes back on that same topic.
  ASSERT_TRUE(cloud.start_peer(peer, {rrpc_topic("+", "+")},
                               {{topic, "{\"id\":\"42\",\"version\":\"1.0\",\"params\":{}}"}}));
  std::vector<std::string> replies;
  ASSERT_TRUE(norva_test::wait_until([&] { return !(replies = sdk_test::peer_messages(peer, topic)).empty(); },
                                     std::chrono::seconds(20)))
      << peer.output();
  EXPECT_EQ("{\"id\":\"42\",\"code\":200,\"data\":{\"Rate\": 25.000000}}", replies[0]);

  kivu_mv_deinit();  // ends the loop
  sem_wait(&g_sem_mqtt_loop);
  pthread_join(loop, nullptr);
  sem_destroy(&g_sem_mqtt_loop);
  EXPECT_EQ(0, norvasdk_deinit());
  EXPECT_EQ(nullptr, g_mqtt_handle);
  EXPECT_EQ(nullptr, g_dm_handle);
}

// A service call record as the data-model module hands it over: the
// parameters point into the payload and are not terminated.
vexa_dm_recv_t sync_call(char* service, char* params, uint32_t len) {
  // msg_id 9 and rrpc id "1" are arbitrary; the handler only needs them present.
  vexa_dm_recv_t r;
  std::memset(&r, 0, sizeof r);
  r.type = VEXA_DMRECV_SYNC_SERVICE_INVOKE;
  r.data.sync_service_invoke.msg_id = 9;
  r.data.sync_service_invoke.rrpc_id = const_cast<char*>("1");
  r.data.sync_service_invoke.service_id = service;
  r.data.sync_service_invoke.params = params;
  r.data.sync_service_invoke.params_len = len;
  return r;
}

// Only the first two bytes, "{}", are parameters; reading past params_len would take in the rest
// of the message. Not running, the handler refuses before the service code; running but with no
// data-model handle, the reply is built and then the send fails with -257.
TEST(OwnConnection, ReceiveHandlerReadsOnlyTheGivenParametersAndWaitsForTheSdk) {
  char service[] = "QuerySyncPicSchedule";
  char payload[] = "{}\"},\"version\":\"1.0\"}";  // the rest of the message follows the parameters
  vexa_dm_recv_t r = sync_call(service, payload, 2);

  g_flag_is_running = 0;
  testing::internal::CaptureStderr();
  dm_recv_handler(nullptr, &r, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("dm_recv_handler please init norva sdk first.")) << err;
  EXPECT_EQ(std::string::npos, err.find("face_event_handler service request received")) << err;

  g_flag_is_running = 1;
  testing::internal::CaptureStderr();
  dm_recv_handler(nullptr, &r, nullptr);  // no data-model handle: the reply cannot be sent
  err = testing::internal::GetCapturedStderr();
  // Put back so the flag does not leak into other tests.
  g_flag_is_running = 0;
  EXPECT_NE(std::string::npos, err.find("proc_query_schedule response: {\"Rate\": ")) << err;
  EXPECT_NE(std::string::npos, err.find("dm_recv_handler vexa_dm_send failed res: -257")) << err;
}

}  // namespace
