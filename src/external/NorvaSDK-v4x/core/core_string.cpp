// Number and hex converters, portfile strings and "%s" templates.
#include <string.h>

#include "core_guard.h"
#include "core_string.h"

namespace {

// Reads exactly input_len characters, so no terminator is needed. The arithmetic in T wraps on
// overflow, and output is written only after every character passed. For example, "123"
// accumulates 1, 12, 123.
template <typename T>
int32_t parse_digits(const char *input, uint8_t input_len, T *output) {
    // A null input is accepted only with length 0, which yields 0.
    if (output == nullptr || (input == nullptr && input_len > 0)) return STATE_USER_INPUT_NULL;
    T value = 0;
    for (uint8_t i = 0; i < input_len; i++) {
        // Fails on the first non-digit, so output keeps its previous value.
        if (input[i] < '0' || input[i] > '9') return STATE_USER_INPUT_OUT_OF_RANGE;
        value = static_cast<T>(value * 10u + static_cast<T>(input[i] - '0'));
    }
    *output = value;
    return STATE_SUCCESS;
}

// Produces digits least significant first into tmp, then reverses them into output without a NUL.
// Twenty bytes hold the largest 64-bit value. The do-while makes 0 print as "0".
template <typename T>
uint8_t write_digits(T value, char *output) {
    char tmp[20];
    uint8_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    for (uint8_t i = 0; i < n; i++) output[i] = tmp[n - 1 - i];
    return n;
}

// Returns -1 for any non-hex character, which core_str2hex uses as its rejection test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

int32_t core_str2uint(const char *input, uint8_t input_len, uint32_t *output) {
    return parse_digits(input, input_len, output);
}

int32_t core_str2uint64(const char *input, uint8_t input_len, uint64_t *output) {
    return parse_digits(input, input_len, output);
}

int32_t core_uint2str(uint32_t input, char *output, uint8_t *output_len) {
    if (output == nullptr) return STATE_USER_INPUT_NULL;
    uint8_t n = write_digits(input, output);
    if (output_len != nullptr) *output_len = n;
    return STATE_SUCCESS;
}

int32_t core_uint642str(uint64_t input, char *output, uint8_t *output_len) {
    if (output == nullptr) return STATE_USER_INPUT_NULL;
    uint8_t n = write_digits(input, output);
    if (output_len != nullptr) *output_len = n;
    return STATE_SUCCESS;
}

int32_t core_int2str(int32_t input, char *output, uint8_t *output_len) {
    if (output == nullptr) return STATE_USER_INPUT_NULL;
    uint8_t n = 0;
    // The magnitude in unsigned arithmetic, so INT32_MIN prints correctly.
    uint32_t magnitude = static_cast<uint32_t>(input);
    if (input < 0) {
        output[n++] = '-';
        magnitude = 0u - magnitude;
    }
    n = static_cast<uint8_t>(n + write_digits(magnitude, output + n));
    if (output_len != nullptr) *output_len = n;
    return STATE_SUCCESS;
}

int32_t core_hex2str(const uint8_t *input, uint32_t input_len, char *output, int32_t lowercase) {
    if (output == nullptr || (input == nullptr && input_len > 0)) return STATE_USER_INPUT_NULL;
    // The alphabet is indexed by nibble value 0..15, uppercase when lowercase is 0.
    const char *alphabet = lowercase == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint32_t i = 0; i < input_len; i++) {
        // High nibble first: 0xA5 becomes 'A' then '5'.
        output[2 * i] = alphabet[input[i] >> 4];
        output[2 * i + 1] = alphabet[input[i] & 0x0F];
    }
    return STATE_SUCCESS;
}

int32_t core_str2hex(const char *input, uint32_t input_len, uint8_t *output) {
    if (output == nullptr || (input == nullptr && input_len > 0)) return STATE_USER_INPUT_NULL;
    // An odd length is rejected before output is touched.
    if (input_len % 2 != 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    // Check everything first so a bad digit leaves the output untouched.
    for (uint32_t i = 0; i < input_len; i++) {
        if (hex_value(input[i]) < 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    }
    for (uint32_t i = 0; i < input_len; i += 2) {
        // Each pair forms one byte, for example "a5" gives 0xA5, so input_len / 2 bytes are
        // written.
        output[i / 2] = static_cast<uint8_t>((hex_value(input[i]) << 4) | hex_value(input[i + 1]));
    }
    return STATE_SUCCESS;
}

int32_t core_strdup(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *src, const char *module_name) {
    if (sysdep == nullptr || dest == nullptr || src == nullptr) return STATE_USER_INPUT_NULL;
    size_t len = strlen(src);
    // len + 1 must still fit the 32-bit allocation size.
    if (len >= UINT32_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
    // Copy before releasing the old value: src may be the very string in *dest.
    core::block<char> copy = core::block<char>::alloc(sysdep, static_cast<uint32_t>(len + 1), module_name);
    if (copy) memcpy(copy.get(), src, len);
    // The old string is released even when the allocation failed, so on failure *dest ends up
    // null.
    if (*dest != nullptr) {
        sysdep->core_sysdep_free(*dest);
        *dest = nullptr;
    }
    if (!copy) return STATE_SYS_NO_MEMORY;
    *dest = copy.release();
    return STATE_SUCCESS;
}

int32_t core_sprintf(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *fmt, const char *const *src,
                     uint8_t count, const char *module_name) {
    if (sysdep == nullptr || dest == nullptr || fmt == nullptr || (src == nullptr && count > 0)) {
        return STATE_USER_INPUT_NULL;
    }
    // Size from the placeholders actually present, so a format holding fewer or
    // more "%s" than count can never overrun the block; a "%s" past the last
    // argument stays as text.
    uint64_t size = 0;
    // The first pass counts the output size. A "%s" past count is counted as its two literal
    // characters. For fmt "a%sb%s", count 1 and src {"xy"}, the size is 1 + 2 + 1 + 2 = 6, and the
    // block is 7 bytes.
    uint8_t idx = 0;
    for (const char *p = fmt; *p != '\0';) {
        if (p[0] == '%' && p[1] == 's' && idx < count) {
            if (src[idx] != nullptr) size += strlen(src[idx]);
            idx++;
            p += 2;
        } else {
            size++;
            p++;
        }
    }
    // size + 1 must still fit the 32-bit allocation size.
    if (size >= UINT32_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
    core::block<char> out = core::block<char>::alloc(sysdep, static_cast<uint32_t>(size + 1), module_name);
    if (!out) return STATE_SYS_NO_MEMORY;
    char *w = out.get();
    idx = 0;
    // This pass walks fmt exactly like the first, so it writes exactly size bytes into the block.
    for (const char *p = fmt; *p != '\0';) {
        if (p[0] == '%' && p[1] == 's' && idx < count) {
            if (src[idx] != nullptr) {
                size_t n = strlen(src[idx]);
                memcpy(w, src[idx], n);
                w += n;
            }
            idx++;
            p += 2;
        } else {
            *w++ = *p++;
        }
    }
    *dest = out.release();
    return STATE_SUCCESS;
}

}  // extern "C"
