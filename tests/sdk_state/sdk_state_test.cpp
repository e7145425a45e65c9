// Face SDK state: callback registration, sync status and progress.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kivu_mv_types.h"

namespace {

// These bodies never run here; the test only compares their addresses with the stored globals.
int add_cb(kivu_person_t*, void*) { return 0; }
int delete_cb(const char*, void*) { return 0; }
int delete_all_cb(void*) { return 0; }

TEST(SdkState, RegistrationStoresEachCallbackWithItsUserData) {
    // Three distinct locals give three distinct user-data addresses, so if two registrations
    // stored each other's data, one of the checks below would fail.
    int a, b, c;
    register_add_person(add_cb, &a);
    register_delete_person(delete_cb, &b);
    register_delete_all(delete_all_cb, &c);
    EXPECT_EQ(g_pell_Corvid_AddPersonDataCallback, &add_cb);
    EXPECT_EQ(g_pell_Corvid_AddPersonDataCallback_usr, &a);
    EXPECT_EQ(g_pell_Corvid_DelPersonDataCallback, &delete_cb);
    EXPECT_EQ(g_pell_Corvid_DelPersonDataCallback_usr, &b);
    EXPECT_EQ(g_pell_Corvid_DelAllDataCallback, &delete_all_cb);
    EXPECT_EQ(g_pell_Corvid_DelAllDataCallback_usr, &c);

    // NULL is accepted and replaces the earlier registration.
    register_add_person(nullptr, nullptr);
    // The function becomes null while &b is passed as user data; the check below expects the user
    // data to still be &b.
    register_delete_person(nullptr, &b);
    register_delete_all(nullptr, nullptr);
    EXPECT_EQ(g_pell_Corvid_AddPersonDataCallback, nullptr);
    EXPECT_EQ(g_pell_Corvid_DelPersonDataCallback, nullptr);
    EXPECT_EQ(g_pell_Corvid_DelPersonDataCallback_usr, &b);
    EXPECT_EQ(g_pell_Corvid_DelAllDataCallback, nullptr);
}

TEST(SdkState, PersonRecordKeepsItsLayout) {
    // The host's recognition engine is built against this record.
    EXPECT_EQ(offsetof(kivu_person_t, user_info), 64u);
    // Worked offsets: valid at 1088 leaves 1024 bytes for user_info starting at 64, and pic_size
    // at 1092 leaves 4 bytes for valid.
    EXPECT_EQ(offsetof(kivu_person_t, valid), 64u + 1024u);
    EXPECT_EQ(offsetof(kivu_person_t, pic_size), 64u + 1024u + 4u);
    // For the later fields only their order is checked, not exact offsets.
    EXPECT_LT(offsetof(kivu_person_t, pic_data), offsetof(kivu_person_t, features));
    EXPECT_LT(offsetof(kivu_person_t, feature_num), offsetof(kivu_person_t, reserved));
    EXPECT_EQ(sizeof(kivu_person_t{}.reserved), 60u);
}

// quit_sync must accept either tree as null and still set the status back to 0.
TEST(SdkState, QuitSyncFreesTheTreesAndClearsTheStatus) {
    set_deploy_status(1);
    quit_sync(nullptr, nullptr);
    EXPECT_EQ(get_deploy_status(), 0);

    // Leak checking in the sanitizer build proves both trees are freed.
    set_deploy_status(1);
    cJSON* local = cJSON_Parse("{\"FaceIdList\":[1,2,3]}");
    cJSON* sync = cJSON_Parse("{\"GroupID\":\"g\"}");
    quit_sync(local, sync);
    EXPECT_EQ(get_deploy_status(), 0);

    set_deploy_status(1);
    // Each call passes one null and one fresh tree; the status is read straight from
    // g_is_deploying afterwards.
    quit_sync(cJSON_CreateObject(), nullptr);
    quit_sync(nullptr, cJSON_CreateArray());
    EXPECT_EQ(g_is_deploying, 0);
}

// One thread raises progress from 0 to 1 in steps of 0.001 while the main thread polls. Each poll
// must read progress no lower than the one before it and a status of 0 or 1.
TEST(SdkState, StatusAndProgressAreSharedSafelyBetweenThreads) {
    std::atomic<bool> stop{false};
    std::thread job([&] {
        for (int i = 0; i <= 1000; ++i) {
            set_deploy_status(1);
            set_deploy_process(static_cast<float>(i) / 1000.0f);
        }
        // The status is set to 0 before stop is raised, so after join the status is 0 and progress
        // is 1000/1000 = 1.0.
        set_deploy_status(0);
        stop = true;
    });
    float last = 0.0f;
    while (!stop) {
        float now = get_deploy_process();
        EXPECT_GE(now, last);  // progress only rises within one job
        last = now;
        int status = get_deploy_status();
        EXPECT_TRUE(status == 0 || status == 1);
    }
    job.join();
    EXPECT_EQ(get_deploy_status(), 0);
    EXPECT_FLOAT_EQ(get_deploy_process(), 1.0f);
    // Progress is shared state for the whole process, so it is reset to 0 and later tests start
    // from zero.
    set_deploy_process(0.0f);
}

}  // namespace
