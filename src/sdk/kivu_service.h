// Service dispatch, the part the face SDK's stop needs: the sync job thread.
#pragma once

#include <chrono>

// Marks the face SDK as stopped (g_flag_is_running 0: sync requests start no
// job from now on), asks a running job to stop and waits at most `bound` for
// it to end. 0 when no job runs any more (its thread is joined), -1 when one
// still runs.
int kivu_service_stop_jobs(std::chrono::milliseconds bound);

// Bound of kivu_mv_deinit's wait for a running job (tests shorten it).
void kivu_mv_set_job_wait(std::chrono::milliseconds bound);
