// Textual lookup of JSON values.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core_string.h"

namespace {

struct lookup {
    const char *json;
    const char *key;
    int32_t status;
    const char *value;  // expected text when found
};

void check(const lookup &c, uint32_t json_len) {
    const char *value = nullptr;
    uint32_t value_len = 0;
    int32_t res = core_json_value(c.json, json_len, c.key, static_cast<uint32_t>(strlen(c.key)), &value, &value_len);
    EXPECT_EQ(res, c.status) << c.json << " / " << c.key;
    if (res == STATE_SUCCESS && c.value != nullptr) {
        EXPECT_EQ(std::string(value, value_len), c.value) << c.json << " / " << c.key;
        EXPECT_GE(value, c.json);
        EXPECT_LE(value + value_len, c.json + json_len);
    }
}

TEST(CoreJsonValue, FindsStringsNumbersObjectsAndArraysByKey) {
    const char *doc = "{\"id\":\"123\",\"params\":{\"a\":{\"b\":1}},\"code\":200}";
    const lookup cases[] = {
        {doc, "id", STATE_SUCCESS, "123"},
        {doc, "params", STATE_SUCCESS, "{\"a\":{\"b\":1}}"},
        {doc, "code", STATE_SUCCESS, "200"},
        {doc, "b", STATE_SUCCESS, "1"},  // nested keys are found as well
        {doc, "a", STATE_SUCCESS, "{\"b\":1}"},
        {doc, "missing", STATE_JSON_VALUE_NOT_FOUND, nullptr},
        {"{\"list\":[1,[2,3],4],\"x\":0}", "list", STATE_SUCCESS, "[1,[2,3],4]"},
        {"{\"ok\":true}", "ok", STATE_SUCCESS, "true"},
        {"{\"s\":\"\"}", "s", STATE_SUCCESS, ""},
        {"[{\"v\":null]", "v", STATE_SUCCESS, "null"},
        // The first occurrence wins.
        {"{\"k\":1,\"k\":2}", "k", STATE_SUCCESS, "1"},
        // A key must be quoted on both sides: "xid" does not match "id".
        {"{\"xid\":1,\"id\":2}", "id", STATE_SUCCESS, "2"},
        {"{\"idx\":1}", "id", STATE_JSON_VALUE_NOT_FOUND, nullptr},
    };
    for (const auto &c : cases) check(c, static_cast<uint32_t>(strlen(c.json)));
}

TEST(CoreJsonValue, MalformedOrTruncatedTextIsNotFound) {
    const lookup cases[] = {
        {"{\"id\" : 1}", "id", STATE_JSON_VALUE_NOT_FOUND, nullptr},  // white space before the colon
        {"{\"id\":\"open", "id", STATE_JSON_VALUE_NOT_FOUND, nullptr},  // unterminated string
        {"{\"p\":{\"a\":{\"b\":1}", "p", STATE_JSON_VALUE_NOT_FOUND, nullptr},  // unbalanced object
        {"{\"n\":12", "n", STATE_JSON_VALUE_NOT_FOUND, nullptr},          // number without an end
        {"{\"n\":", "n", STATE_JSON_VALUE_NOT_FOUND, nullptr},            // nothing after the colon
        {"{\"n\"", "n", STATE_JSON_VALUE_NOT_FOUND, nullptr},
        {"n\":1}", "n", STATE_JSON_VALUE_NOT_FOUND, nullptr},             // no quote before the key
        {"", "n", STATE_JSON_VALUE_NOT_FOUND, nullptr},
    };
    for (const auto &c : cases) check(c, static_cast<uint32_t>(strlen(c.json)));
}

TEST(CoreJsonValue, NeverLooksPastTheGivenLength) {
    // The value's end lies beyond json_len: it must not be found there.
    const char *text = "{\"id\":\"abc\"}";
    const lookup cut_string = {text, "id", STATE_JSON_VALUE_NOT_FOUND, nullptr};
    check(cut_string, 9);  // {"id":"ab
    const char *obj = "{\"p\":{\"a\":1}}";
    const lookup cut_object = {obj, "p", STATE_JSON_VALUE_NOT_FOUND, nullptr};
    check(cut_object, 11);
    const lookup cut_key = {text, "id", STATE_JSON_VALUE_NOT_FOUND, nullptr};
    check(cut_key, 4);  // {"id
}

TEST(CoreJsonValue, DeepNestingIsCountedWithoutWrapping) {
    // 256 nested arrays would bring an 8-bit depth counter back to 0 early.
    std::string json = "{\"deep\":";
    json += std::string(300, '[') + std::string(300, ']') + "}";
    const char *value = nullptr;
    uint32_t value_len = 0;
    ASSERT_EQ(core_json_value(json.data(), static_cast<uint32_t>(json.size()), "deep", 4, &value, &value_len),
              STATE_SUCCESS);
    EXPECT_EQ(value_len, 600u);
}

TEST(CoreJsonValue, NullArgumentsAreRefused) {
    const char *value = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(core_json_value(nullptr, 4, "a", 1, &value, &len), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_json_value("{}", 2, nullptr, 1, &value, &len), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_json_value("{}", 2, "a", 1, nullptr, &len), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_json_value("{}", 2, "a", 1, &value, nullptr), STATE_USER_INPUT_NULL);
}

}  // namespace
