/*
 * Backs the shared test portfile with a malloc-based allocator, a clock read from an atomic, real
 * mutexes, network slots that do nothing and report failure, and a random source that yields
 * counting bytes. The allocator counts live blocks and records the tag and size of each successful
 * allocation. It can be told to fail from a chosen attempt onward. reset_allocator, allocator,
 * t_malloc and t_free all share these statistics under g_mu. log_capture swaps in capture_cb as
 * the state log callback for its lifetime and collects lines under a second mutex.
 */
#include "core_test_portfile.h"

#include <stdlib.h>

#include <map>

namespace core_test {
namespace {

std::mutex g_mu;
allocation_stats g_stats;
// Index of the first allocation attempt that fails; -1 means no attempt fails.
int g_fail_at = -1;
int g_attempts = 0;
std::atomic<uint64_t> g_clock{0};

void *t_malloc(uint32_t size, const char *name) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Failed attempts are counted too, so with fail_at 2 the first two calls succeed and every
    // later call returns null.
    int n = g_attempts++;
    if (g_fail_at >= 0 && n >= g_fail_at) return nullptr;
    // malloc(0) may return null, so a zero-sized request takes one byte, while sizes still records
    // the requested 0.
    void *p = malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        g_stats.live++;
        g_stats.total++;
        g_stats.tags.push_back(name != nullptr ? name : "");
        g_stats.sizes.push_back(size);
    }
    return p;
}

void t_free(void *p) {
    // Freeing null returns early and leaves live unchanged.
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mu);
    g_stats.live--;
    free(p);
}

uint64_t t_time() { return g_clock.load(); }
void t_sleep(uint64_t) {}
void *t_net_init() { return nullptr; }
int32_t t_net_setopt(void *, core_sysdep_network_option_t, void *) { return STATE_PORT_NULL_ARGUMENT; }
int32_t t_net_establish(void *) { return STATE_PORT_NULL_ARGUMENT; }
int32_t t_net_recv(void *, uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) { return STATE_PORT_NULL_ARGUMENT; }
int32_t t_net_send(void *, const uint8_t *, uint32_t, uint32_t, core_sysdep_addr_t *) {
    return STATE_PORT_NULL_ARGUMENT;
}
int32_t t_net_deinit(void **) { return STATE_PORT_NULL_ARGUMENT; }
void t_rand(uint8_t *out, uint32_t len) {
    // Bytes 0, 1, 2, … so anything derived from them is the same on every run.
    for (uint32_t i = 0; i < len; i++) out[i] = static_cast<uint8_t>(i);
}
void *t_mutex_init() { return new std::mutex(); }
void t_mutex_lock(void *m) {
    if (m != nullptr) static_cast<std::mutex *>(m)->lock();
}
void t_mutex_unlock(void *m) {
    if (m != nullptr) static_cast<std::mutex *>(m)->unlock();
}
void t_mutex_deinit(void **m) {
    if (m == nullptr) return;
    delete static_cast<std::mutex *>(*m);
    *m = nullptr;
}

const vexa_sysdep_portfile_t kPortfile = {
    t_malloc,     t_free,     t_time,       t_sleep,       t_net_init,     t_net_setopt,
    t_net_establish, t_net_recv, t_net_send, t_net_deinit,  t_rand,         t_mutex_init,
    t_mutex_lock, t_mutex_unlock, t_mutex_deinit,
};

std::mutex g_log_mu;
std::vector<std::pair<int32_t, std::string>> g_lines;

int32_t capture_cb(int32_t code, const char *message) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_lines.emplace_back(code, message);
    return 0;
}

}  // namespace

const vexa_sysdep_portfile_t *portfile() { return &kPortfile; }

void reset_allocator(int fail_at) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stats = allocation_stats();
    g_fail_at = fail_at;
    g_attempts = 0;
}

allocation_stats allocator() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_stats;
}

void set_clock(uint64_t ms) { g_clock.store(ms); }

log_capture::log_capture() {
    {
        std::lock_guard<std::mutex> lock(g_log_mu);
        g_lines.clear();
    }
    // The callback is registered only after the lines are cleared, so lines from an earlier
    // capture never mix in.
    vexa_state_set_logcb(capture_cb);
}

// Clearing the callback stops capture_cb from being called once the capture is gone.
log_capture::~log_capture() { vexa_state_set_logcb(nullptr); }

std::vector<std::pair<int32_t, std::string>> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(g_log_mu);
    return g_lines;
}

}  // namespace core_test
