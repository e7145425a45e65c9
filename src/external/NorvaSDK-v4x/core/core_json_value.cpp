// Textual lookup of one JSON value: the first "key": anywhere in the text.
#include <string.h>

#include "core_string.h"

namespace {

// Index of the first of the given bytes in [from, len), or len.
uint32_t find_any(const char *s, uint32_t from, uint32_t len, const char *set) {
    for (uint32_t i = from; i < len; i++) {
        // strchr also finds the set's own terminating NUL, so a NUL byte in the input is ruled out
        // explicitly.
        if (strchr(set, s[i]) != nullptr && s[i] != '\0') return i;
    }
    return len;
}

}  // namespace

extern "C" int32_t core_json_value(const char *input, uint32_t input_len, const char *key, uint32_t key_len,
                                   const char **value, uint32_t *value_len) {
    if (input == nullptr || key == nullptr || value == nullptr || value_len == nullptr) return STATE_USER_INPUT_NULL;
    // The bound key_len < input_len - i keeps input[i + key_len], the closing quote, inside the
    // input.
    for (uint32_t i = 0; i < input_len && key_len < input_len - i; i++) {
        // A match needs a quote right before and right after the key, so i == 0 is skipped; the
        // match may be any quoted text, not only a key.
        if (i == 0 || input[i - 1] != '"' || input[i + key_len] != '"' || memcmp(input + i, key, key_len) != 0) {
            continue;
        }
        uint32_t colon = i + key_len + 1;
        uint32_t p = colon + 1;
        // The colon must follow the closing quote directly, with no space; otherwise the search
        // ends here instead of trying later matches.
        if (p >= input_len || input[colon] != ':') return STATE_JSON_VALUE_NOT_FOUND;
        char first = input[p];
        if (first == '"') {
            uint32_t end = find_any(input, p + 1, input_len, "\"");
            if (end == input_len) return STATE_JSON_VALUE_NOT_FOUND;
            *value = input + p + 1;
            *value_len = end - p - 1;
            return STATE_SUCCESS;
        }
        if (first == '{' || first == '[') {
            char close = first == '{' ? '}' : ']';
            // A full-width depth counter: deep nesting cannot wrap to a false match.
            uint32_t depth = 0;
            // Only brackets of the opening kind are counted, so the first closing bracket that
            // brings depth back to zero ends the value, brackets included.
            for (uint32_t j = p; j < input_len; j++) {
                if (input[j] == first) {
                    depth++;
                } else if (input[j] == close) {
                    depth--;
                    if (depth == 0) {
                        *value = input + p;
                        *value_len = j - p + 1;
                        return STATE_SUCCESS;
                    }
                }
            }
            return STATE_JSON_VALUE_NOT_FOUND;
        }
        // A bare value runs to the next comma or closing bracket: in {"a":12} the key at 2 gives
        // colon 4, p 5 and end 7, so the value is "12" with length 2.
        uint32_t end = find_any(input, p, input_len, ",]}");
        if (end == input_len) return STATE_JSON_VALUE_NOT_FOUND;
        *value = input + p;
        *value_len = end - p;
        return STATE_SUCCESS;
    }
    return STATE_JSON_VALUE_NOT_FOUND;
}
