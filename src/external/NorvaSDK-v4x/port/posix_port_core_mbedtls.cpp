// Hooks the default port hands to the TLS library: an accounting allocator,
// a random source and a debug printer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "posix_port.h"
#include "vexa_print.h"

extern "C" {

uint32_t g_mbedtls_total_mem_used = 0;
uint32_t g_mbedtls_max_mem_used = 0;

}  // extern "C"

namespace {

const size_t kHeaderLen = 8;

// Several TLS connections allocate at once; relaxed atomics keep the figures
// free of torn updates without ordering anything else.
void mem_add(uint32_t size) {
    uint32_t total = __atomic_add_fetch(&g_mbedtls_total_mem_used, size, __ATOMIC_RELAXED);
    uint32_t max = __atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED);
    while (total > max &&
           !__atomic_compare_exchange_n(&g_mbedtls_max_mem_used, &max, total, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

// A reset between allocation and release (a new TLS set-up) must not make the
// total wrap below zero.
void mem_sub(uint32_t size) {
    uint32_t total = __atomic_load_n(&g_mbedtls_total_mem_used, __ATOMIC_RELAXED);
    uint32_t next;
    do {
        next = total > size ? total - size : 0;
    } while (!__atomic_compare_exchange_n(&g_mbedtls_total_mem_used, &total, next, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
}

}  // namespace

extern "C" {

uint32_t core_sysdep_mbedtls_mem_total(void) { return __atomic_load_n(&g_mbedtls_total_mem_used, __ATOMIC_RELAXED); }

uint32_t core_sysdep_mbedtls_mem_max(void) { return __atomic_load_n(&g_mbedtls_max_mem_used, __ATOMIC_RELAXED); }

void core_sysdep_mbedtls_mem_reset(void) {
    __atomic_store_n(&g_mbedtls_total_mem_used, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_mbedtls_max_mem_used, 0u, __ATOMIC_RELAXED);
}

void *_core_mbedtls_calloc(size_t n, size_t size) {
    if (n == 0 || size == 0) return nullptr;
    // The header records the size in 32 bits: refuse products that overflow it.
    if (n > (UINT32_MAX - kHeaderLen) / size) return nullptr;
    uint32_t user = static_cast<uint32_t>(n * size);
    uint8_t *buf = static_cast<uint8_t *>(malloc(user + kHeaderLen));
    if (buf == nullptr) return nullptr;
    memset(buf, 0, user + kHeaderLen);
    uint32_t header[2] = {CORE_SYSDEP_MBEDTLS_MEM_MAGIC, user};
    memcpy(buf, header, sizeof(header));
    mem_add(user);
    return buf + kHeaderLen;
}

void _core_mbedtls_free(void *ptr) {
    if (ptr == nullptr) return;
    uint8_t *buf = static_cast<uint8_t *>(ptr) - kHeaderLen;
    uint32_t header[2];
    memcpy(header, buf, sizeof(header));
    if (header[0] != CORE_SYSDEP_MBEDTLS_MEM_MAGIC) {
        vexa_printf("Warning - invalid mem info magic: 0x%x\r\n", header[0]);
        return;
    }
    mem_sub(header[1]);
    free(buf);
}

int _mbedtls_random(void *context, unsigned char *output, size_t output_len) {
    (void)context;
    // The port's generator takes 32-bit lengths; larger requests go in pieces.
    while (output_len > 0) {
        uint32_t n = output_len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(output_len);
        core_sysdep_rand(output, n);
        output += n;
        output_len -= n;
    }
    return 0;
}

void _mbedtls_debug(void *context, int level, const char *file, int line, const char *str) {
    (void)level;
    (void)file;
    (void)line;
    if (context != nullptr && str != nullptr) vexa_printf("%s\n", str);
}

}  // extern "C"
