// A device maker's own platform port and log callback, installed before any
// face SDK call, stay installed through sign-in, sync, upload and reporting.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core_log.h"
#include "kivu_own_connection.h"
#include "kivu_sdk_util.h"
#include "norva_test/counting_portfile.h"
#include "sdk_local_cloud.h"

namespace {

using norva_test::counting_logcb;
using norva_test::counting_portfile;
using norva_test::port_counts;
using sdk_test::LocalCloud;

// Checks that both the integrator's port table and log callback are still installed; `after` names
// the step in a failure message.
void expect_integrators_port(const char* after) {
  EXPECT_EQ(counting_portfile(), vexa_sysdep_get_portfile()) << "after " << after;
  EXPECT_EQ(&counting_logcb, core_log_get_callback()) << "after " << after;
}

// The port and log callback go in before any SDK call; norvasdk_init makes the SDK's own broker
// connection, whose handles are then passed to kivu_mv_init, which returns 1 on success.
TEST(IntegratorPort, StaysInstalledAndCarriesEveryConnection) {
  vexa_sysdep_set_portfile(counting_portfile());
  vexa_state_set_logcb(counting_logcb);

  LocalCloud cloud;
  ASSERT_TRUE(cloud.start());
  ASSERT_TRUE(cloud.start_broker());
  kivu_mv_config_t cfg = cloud.config();
  cfg.public_instance = 0;
  cfg.mqtt_url = "127.0.0.1";
  ASSERT_EQ(0, norvasdk_init(&cfg));
  expect_integrators_port("sign-in");
  cfg.mqtt_handle = g_mqtt_handle;
  cfg.dm_handle = g_dm_handle;
  ASSERT_EQ(1, kivu_mv_init(&cfg));
  expect_integrators_port("start");

  // Snapshot before the sync so any rise in network inits comes from the sync and its group-file
  // upload.
  int connections = port_counts().network_inits.load();
  cloud.put("g.json", "{\"groupId\":\"g\",\"addFaceInfos\":[{\"faceId\":\"f\",\"faceMd5\":\"1\",\"features\":[\"x\"]}],"
                      "\"deleteFaceInfos\":[]}");
  ASSERT_TRUE(sdk_test::run_sync(cloud.url("g.json")));
  EXPECT_FALSE(sdk_test::query_store_id("g").empty());
  expect_integrators_port("sync and group-file upload");
  // The group file's upload connected through the integrator's table.
  EXPECT_GT(port_counts().network_inits.load(), connections);

  connections = port_counts().network_inits.load();
  int lines = port_counts().log_lines.load();
  kivu_mv_match_result_t r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.device_id, "device_id");
  // The literal holds five letters, the written NUL and the implicit terminator: seven bytes,
  // matching pic_len.
  const char picture[] = "case1\0";
  r.pic_data = reinterpret_cast<const uint8_t*>(picture);
  r.pic_len = 7;
  r.pic_name = "test_realtime";
  r.is_realtime = 1;
  r.is_matched = -1;
  EXPECT_EQ(0, upload_match_result(&r));
  expect_integrators_port("reporting");
  EXPECT_GT(port_counts().network_inits.load(), connections);
  // The device SDK's lines of that upload reached the integrator's callback.
  EXPECT_GT(port_counts().log_lines.load(), lines);

  kivu_mv_deinit();
  EXPECT_EQ(0, norvasdk_deinit());
  expect_integrators_port("stop");
  // At least one SDK allocation went through the integrator's table.
  EXPECT_GT(port_counts().mallocs.load(), 0);
}

}  // namespace
