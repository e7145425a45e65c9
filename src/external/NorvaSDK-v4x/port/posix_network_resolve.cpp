// Name look-up bounded by a time-out. getaddrinfo has none of its own (a
// resolver that never answers holds it for 10 s per name server), so it runs
// on a detached thread of its own; a caller whose time-out passes leaves, and
// whichever of the two finishes last frees the job.
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "posix_network_internal.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace {

std::atomic<core_sysdep_resolve_fn_t> g_resolve{nullptr};

int _core_sysdep_getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **out) {
    return getaddrinfo(host, service, hints, out);
}

core_sysdep_resolve_fn_t _core_sysdep_resolver() {
    core_sysdep_resolve_fn_t fn = g_resolve.load();
    return fn != nullptr ? fn : _core_sysdep_getaddrinfo;
}

// Shared by the caller and the look-up thread; refs counts who still holds it.
struct ResolveJob {
    pthread_mutex_t mutex;
    pthread_cond_t done_cond;
    int refs;
    bool done;
    int rc;
    addrinfo *result;
    addrinfo hints;
    core_sysdep_resolve_fn_t fn;
    char service[8];
    char host[1]; // the text continues past the record
};

void _core_sysdep_job_free(ResolveJob *job) {
    if (job->result != nullptr) freeaddrinfo(job->result);
    pthread_cond_destroy(&job->done_cond);
    pthread_mutex_destroy(&job->mutex);
    core_sysdep_free(job);
}

// Drops one holder; the last one frees the job. Called with the job locked.
void _core_sysdep_job_drop_locked(ResolveJob *job) {
    bool last = --job->refs == 0;
    pthread_mutex_unlock(&job->mutex);
    if (last) _core_sysdep_job_free(job);
}

void *_core_sysdep_resolve_thread(void *arg) {
    auto *job = static_cast<ResolveJob *>(arg);
    addrinfo *found = nullptr;
    int rc = job->fn(job->host, job->service, &job->hints, &found);
    pthread_mutex_lock(&job->mutex);
    job->rc = rc;
    job->result = found;
    job->done = true;
    pthread_cond_signal(&job->done_cond);
    _core_sysdep_job_drop_locked(job);
    return nullptr;
}

timespec _core_sysdep_monotonic_after(uint64_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000u);
    ts.tv_nsec += static_cast<long>((ms % 1000u) * 1000000u);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

ResolveJob *_core_sysdep_job_new(const char *host, const char *service, const addrinfo *hints) {
    size_t host_len = strlen(host);
    if (host_len > 1024 || strlen(service) >= sizeof(ResolveJob::service)) return nullptr;
    auto *job = static_cast<ResolveJob *>(
        core_sysdep_malloc(static_cast<uint32_t>(sizeof(ResolveJob) + host_len), "port"));
    if (job == nullptr) return nullptr;
    memset(job, 0, sizeof(*job));
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&job->done_cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&job->mutex, nullptr);
    job->refs = 2;
    job->hints.ai_family = hints->ai_family;
    job->hints.ai_socktype = hints->ai_socktype;
    job->hints.ai_protocol = hints->ai_protocol;
    job->hints.ai_flags = hints->ai_flags;
    job->fn = _core_sysdep_resolver();
    memcpy(job->service, service, strlen(service) + 1);
    memcpy(job->host, host, host_len + 1);
    return job;
}

}  // namespace

extern "C" void core_sysdep_network_set_resolver(core_sysdep_resolve_fn_t fn) { g_resolve.store(fn); }

extern "C" int32_t core_sysdep_network_resolve(const char *host, const char *service, const struct addrinfo *hints,
                                               uint32_t timeout_ms, struct addrinfo **out) {
    *out = nullptr;
    // An address literal needs no resolver and no thread.
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    numeric.ai_addr = nullptr;
    numeric.ai_canonname = nullptr;
    numeric.ai_next = nullptr;
    if (getaddrinfo(host, service, &numeric, out) == 0) return 0;
    *out = nullptr;
    if (timeout_ms == 0) return STATE_MQTT_CONNECT_TIMEOUT;

    ResolveJob *job = _core_sysdep_job_new(host, service, hints);
    if (job == nullptr) return STATE_PORT_DNS_FAILED;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, _core_sysdep_resolve_thread, job);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        _core_sysdep_job_free(job);
        return STATE_PORT_DNS_FAILED;
    }

    const timespec until = _core_sysdep_monotonic_after(timeout_ms);
    pthread_mutex_lock(&job->mutex);
    while (!job->done) {
        if (pthread_cond_timedwait(&job->done_cond, &job->mutex, &until) == ETIMEDOUT) break;
    }
    int32_t res = STATE_MQTT_CONNECT_TIMEOUT;
    if (job->done) {
        if (job->rc == 0 && job->result != nullptr) {
            *out = job->result;
            job->result = nullptr;
            res = 0;
        } else {
            res = STATE_PORT_DNS_FAILED;
        }
    }
    _core_sysdep_job_drop_locked(job);
    return res;
}
