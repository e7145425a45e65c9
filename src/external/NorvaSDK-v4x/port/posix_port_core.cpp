// The default port's memory, clock, sleep, random and mutex operations.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "posix_port.h"
#include "vexa_print.h"

extern "C" {

// The name tag is ignored. A size of 0 goes straight to malloc, which may return null or a
// distinct pointer.
void *core_sysdep_malloc(uint32_t size, const char *name) {
    (void)name;
    return malloc(size);
}

void core_sysdep_free(void *ptr) { free(ptr); }

// Reads the wall clock, so the value jumps when the system time is set. For example, tv_sec 2 and
// tv_usec 500999 give 2500.
uint64_t core_sysdep_time(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// nanosleep with the full 64-bit count, resumed after signals, so long delays
// are honoured as asked.
void core_sysdep_sleep(uint64_t time_ms) {
    struct timespec req;
    req.tv_sec = static_cast<time_t>(time_ms / 1000u);
    // For example, 2500 ms becomes tv_sec 2 and tv_nsec 500000000.
    req.tv_nsec = static_cast<long>((time_ms % 1000u) * 1000000u);
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Each call to next fills up to four bytes. For example, output_len 6 takes the four bytes of the
// first value, high byte first, then the low two bytes of the second value, higher one first. A
// null output or next makes it a no-op, and length 0 never calls next.
void core_sysdep_rand_fill(uint8_t *output, uint32_t output_len, uint32_t (*next)(void *ctx), void *ctx) {
    if (output == nullptr || next == nullptr) return;
    uint32_t idx = 0;
    while (idx < output_len) {
        uint32_t n = output_len - idx < 4 ? output_len - idx : 4;
        uint32_t r = next(ctx);
        for (uint32_t i = 0; i < n; i++) output[idx + i] = static_cast<uint8_t>(r >> (8 * (n - 1 - i)));
        idx += n;
    }
}

static uint32_t _core_sysdep_rand_next(void *ctx) {
    (void)ctx;
    return static_cast<uint32_t>(rand());
}

void core_sysdep_rand(uint8_t *output, uint32_t output_len) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The seed is reset on every call from the millisecond clock plus one earlier rand() value, so
    // all bytes of one call come from a single seed.
    uint32_t seed = static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec) / 1000u;
    seed += static_cast<uint32_t>(rand());
    srand(seed);
    core_sysdep_rand_fill(output, output_len, _core_sysdep_rand_next, nullptr);
}

// The mutex uses default attributes and lives on the heap; the caller owns it and releases it
// through core_sysdep_mutex_deinit.
void *core_sysdep_mutex_init(void) {
    pthread_mutex_t *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        vexa_perror("create mutex failed\n");
        free(mutex);
        return nullptr;
    }
    return mutex;
}

void core_sysdep_mutex_lock(void *mutex) {
    // A null mutex is the caller's error: running unlocked would hide it.
    if (mutex == nullptr) return (void)vexa_printf("lock mutex failed: null mutex\n");
    int err = pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex));
    // pthread functions return their error code instead of setting errno, so strerror is given
    // err.
    if (err != 0) vexa_printf("lock mutex failed: - '%s' (%d)\n", strerror(err), err);
}

void core_sysdep_mutex_unlock(void *mutex) {
    if (mutex == nullptr) return (void)vexa_printf("unlock mutex failed: null mutex\n");
    int err = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
    if (err != 0) vexa_printf("unlock mutex failed - '%s' (%d)\n", strerror(err), err);
}

void core_sysdep_mutex_deinit(void **mutex) {
    // An already cleared handle is a no-op rather than a destroy of null.
    if (mutex == nullptr || *mutex == nullptr) return;
    // The memory is freed and the handle cleared even when destroy reports failure.
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(*mutex)) != 0) vexa_perror("destroy mutex failed\n");
    free(*mutex);
    *mutex = nullptr;
}

}  // extern "C"
