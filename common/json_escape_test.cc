/*
 * Tests the JSON string escaping against a table of inputs and expected outputs, checking that
 * both entry points agree. Further tests cover null input and decode escaped text through an
 * independent JSON checker, so the output is shown to be valid JSON and not only equal to the
 * table.
 */
#include "common/json_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/json_check.h"

namespace {

// Captures what json_escape_fputs writes, using an in-memory stream; buf and len are read only
// after fclose, which flushes them.
std::string Escaped(const std::string &s) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(json_escape_fputs(s.c_str(), f), 0);
    fclose(f);
    std::string r(buf, len);
    free(buf);
    return r;
}

struct Case {
    std::string in, out;
};

TEST(JsonEscape, EscapesWhatJsonRequiresAndNothingElse) {
    // Each input goes through both the stream writer and json_escape_dup, so the two must produce
    // identical text.
    const Case cases[] = {
        {"", ""},
        {"sda", "sda"},
        {"mapper/vg0-data", "mapper/vg0-data"},
        {"a b'c/d{}[]:,", "a b'c/d{}[]:,"},
        {"q\"q", "q\\\"q"},
        {"back\\slash", "back\\\\slash"},
        {"\\\"", "\\\\\\\""},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x01x\x1f", "\\u0001x\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes through unchanged
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Escaped(c.in), c.out) << "input: " << c.in;
        char *dup = json_escape_dup(c.in.c_str());
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(std::string(dup), c.out) << "input: " << c.in;
        free(dup);
    }
}

TEST(JsonEscape, NullWritesNothing) {
    EXPECT_EQ(Escaped(std::string()), "");
    EXPECT_EQ(json_escape_fputs(nullptr, stdout), 0);
    EXPECT_EQ(json_escape_dup(nullptr), nullptr);
}

TEST(JsonEscape, EveryByteRoundTripsThroughAJsonParser) {
    // All control characters, the two specials, DEL, UTF-8 and plain text:
    // a real parser must give back exactly the original string.
    std::string all;
    // The loop starts at 1 because a NUL byte would end the C string handed to the escaper.
    for (int c = 1; c < 0x20; c++) all += static_cast<char>(c);
    all += "\"\\/ plain \x7f caf\xc3\xa9";
    std::string decoded;
    ASSERT_TRUE(jsoncheck::JsonDecodeString("\"" + Escaped(all) + "\"", &decoded)) << decoded;
    EXPECT_EQ(decoded, all);
}

TEST(JsonEscape, UnescapedQuoteWouldBreakTheDocument) {
    // Guards the checker itself: the raw name is not JSON.
    EXPECT_NE(jsoncheck::JsonError("{\"name\": \"q\"q\"}"), "");
    EXPECT_EQ(jsoncheck::JsonError("{\"name\": \"" + Escaped("q\"q") + "\"}"), "");
}

}  // namespace
