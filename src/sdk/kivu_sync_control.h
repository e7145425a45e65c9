// Asking a running sync job to stop: the job looks at the flag between faces,
// saves what the host already applied and ends.
#pragma once

// Asks (true) or stops asking (false) the running job to end early.
void kivu_sync_request_stop(bool stop);

// True while a stop is asked; the job checks it at every face boundary.
bool kivu_sync_stop_requested();
