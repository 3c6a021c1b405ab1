/*
 * Unit tests for the pull parser. Each test builds a Doc over a private NUL-terminated copy of the
 * text, calls the parsing steps in the order client code would, and checks three things: the
 * return value, the error code stored in the parser and the offset of the position afterwards.
 * Table-driven tests cover strings, literals, numbers, skipping and error text. The lifecycle
 * tests use counting hooks to show that only the parser record is allocated and freed through the
 * given hooks, and that the dummy parser is never released.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A parser over a private writable copy of the text.
struct Doc {
    // Owns the text the parser reads and unescapes in place; it must outlive p and every string
    // returned.
    std::vector<char> buf;
    sj_parser *p;

    // A null funcs makes the parser use the default hooks.
    explicit Doc(const std::string &text, const sj_util_funcs *funcs = nullptr)
        : buf(text.begin(), text.end()) {
        // The NUL is appended before the parser is created, because push_back may move the data
        // and the parser keeps raw pointers into it.
        buf.push_back('\0');
        p = sj_create_parser(buf.data(), funcs);
    }
    // The destructor body runs before buf is destroyed, so the parser is released while its text
    // still exists.
    ~Doc() { sj_free_parser(p); }
    // Offsets count from the document start, the same base the error text uses.
    size_t offset() const { return static_cast<size_t>(p->current - p->document); }
};

struct StringCase {
    const char *text;
    const char *want;  // null: the parse fails
    int error;
    size_t offset;  // position after the call
};

// Offsets show where each call stops. For "\"a\\tb\"" it stops at 6, just past the closing quote.
// A bad byte leaves the position on that byte: the tab in "\"a\tb\"" is at 2. An unterminated
// string goes back to its opening quote.
TEST(JsonString, UnescapesInPlaceOrFailsAtTheOffendingByte) {
    const StringCase cases[] = {
        {"\"abc\"", "abc", 0, 5},
        {"  \t\n\"x\" ,", "x", 0, 7},
        {"\"\"", "", 0, 2},
        {"\"a\\tb\"", "a\tb", 0, 6},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", 0, 18},
        {"\"ab\\u0000cd\"", "ab", 0, 12},  // ends the visible string; rest consumed
        {"\"a\x7f\"", "a\x7f", 0, 4},         // DEL is not a control character here
        {"\"a\tb\"", nullptr, 9, 2},
        {"\"a\x01\"", nullptr, 9, 2},
        {"\"caf\xc3\xa9\"", nullptr, 9, 4},  // UTF-8 is refused as code 9, not 10
        {"\"x\\u0041\"", nullptr, 10, 2},
        {"\"x\\u00\"", nullptr, 10, 2},
        {"\"x\\u00", nullptr, 10, 2},
        {"\"x\\q\"", nullptr, 8, 2},
        {"\"abc", nullptr, 2, 0},       // unterminated: position back on the quote
        {"  \"ab\\", nullptr, 2, 2},    // backslash as the last byte
        {"", nullptr, 2, 0},
        {"   ", nullptr, 2, 3},
        {"abc", nullptr, 7, 0},
        {" 12", nullptr, 7, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        // Because unescaping happens in place, a successful result must point into buf.
        char *s = sj_parse_string(d.p);
        if (c.want) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::string(s), c.want);
            EXPECT_GE(s, d.buf.data());
            EXPECT_LT(s, d.buf.data() + d.buf.size());
        } else {
            EXPECT_EQ(s, nullptr);
        }
        EXPECT_EQ(d.p->error, c.error);
        EXPECT_EQ(d.offset(), c.offset);
    }
}

// The first string shrinks by one byte when unescaped, from "a\\nb" to "a\nb". Reading the second
// string afterwards must not overwrite the first, so both are compared only at the end.
TEST(JsonString, ConsecutiveStringsShareTheBufferSafely) {
    Doc d("[\"a\\nb\", \"\\\\c\"]");
    ASSERT_EQ(sj_parse_array_start(d.p), 0);
    char *a = sj_parse_string(d.p);
    ASSERT_EQ(sj_parse_array_next(d.p), 0);
    char *b = sj_parse_string(d.p);
    EXPECT_EQ(sj_parse_array_next(d.p), 1);
    EXPECT_STREQ(a, "a\nb");
    EXPECT_STREQ(b, "\\c");
    EXPECT_EQ(d.p->error, 0);
}

TEST(JsonObject, WalksAnObjectByTheCallingProtocol) {
    // The trailing x is never read: the parser stops right after the closing brace.
    Doc d(" { \"name\" : \"sshd\", \"on\": true , \"off\":false,\"n\":null}x");
    ASSERT_EQ(sj_parse_object_start(d.p), 0);
    // After the opening brace, this call decides between an empty object and the first key.
    ASSERT_EQ(sj_parse_object_end_if_empty(d.p), 0);
    EXPECT_STREQ(sj_parse_object_key(d.p), "name");
    EXPECT_STREQ(sj_parse_string(d.p), "sshd");
    EXPECT_EQ(sj_parse_object_next(d.p), 0);
    EXPECT_STREQ(sj_parse_object_key(d.p), "on");
    EXPECT_EQ(sj_parse_boolean(d.p), 1);
    EXPECT_EQ(sj_parse_object_next(d.p), 0);
    EXPECT_STREQ(sj_parse_object_key(d.p), "off");
    EXPECT_EQ(sj_parse_boolean(d.p), 0);
    EXPECT_EQ(sj_parse_object_next(d.p), 0);
    EXPECT_STREQ(sj_parse_object_key(d.p), "n");
    EXPECT_EQ(sj_parse_null(d.p), 0);
    // A return of 1 means the closing brace was consumed.
    EXPECT_EQ(sj_parse_object_next(d.p), 1);
    EXPECT_EQ(d.p->error, 0);
    EXPECT_EQ(*d.p->current, 'x');
}

TEST(JsonObject, StructuralStepsAndTheirErrors) {
    {
        Doc d("{}");
        EXPECT_EQ(sj_parse_object_start(d.p), 0);
        EXPECT_EQ(sj_parse_object_end_if_empty(d.p), 1);
        EXPECT_EQ(d.offset(), 2u);
    }
    {
        Doc d("");
        // On an empty document the error is 11 and the position stays at 0.
        EXPECT_EQ(sj_parse_object_start(d.p), 11);
        EXPECT_EQ(d.p->error, 11);
        EXPECT_EQ(d.offset(), 0u);
    }
    {
        Doc d("{\"a\" 1}");  // missing ':' still yields the key
        ASSERT_EQ(sj_parse_object_start(d.p), 0);
        EXPECT_STREQ(sj_parse_object_key(d.p), "a");
        EXPECT_EQ(d.p->error, 12);
        // Offset 5 is the '1': the key and the space after it are consumed, and the position stops
        // where the ':' was expected.
        EXPECT_EQ(d.offset(), 5u);
    }
    {
        Doc d("{1:2}");
        ASSERT_EQ(sj_parse_object_start(d.p), 0);
        EXPECT_EQ(sj_parse_object_key(d.p), nullptr);
        // The key is read as a string, so a non-string key gives error 7.
        EXPECT_EQ(d.p->error, 7);
    }
    {
        Doc d("{\"a\":1 ;");
        ASSERT_EQ(sj_parse_object_start(d.p), 0);
        ASSERT_NE(sj_parse_object_key(d.p), nullptr);
        ASSERT_EQ(sj_skip_value(d.p), 0);
        EXPECT_EQ(sj_parse_object_next(d.p), 13);
        // "1" ends at 6; the blank is skipped, leaving the position on ';' at 7.
        EXPECT_EQ(d.offset(), 7u);
    }
    {
        Doc d(" x");
        EXPECT_EQ(sj_parse_object_end_if_empty(d.p), 0);
        EXPECT_EQ(sj_parse_array_end_if_empty(d.p), 0);
        EXPECT_EQ(d.p->error, 0);  // these two never fail
        // Each failing step overwrites the stored error, so after these two calls it holds 16, not
        // 15.
        EXPECT_EQ(sj_parse_array_start(d.p), 15);
        EXPECT_EQ(sj_parse_array_next(d.p), 16);
        EXPECT_EQ(d.p->error, 16);
    }
    {
        // Two arrays follow each other; nothing requires the document to end after the first.
        Doc d("[ ] [1 ]");
        EXPECT_EQ(sj_parse_array_start(d.p), 0);
        EXPECT_EQ(sj_parse_array_end_if_empty(d.p), 1);
        EXPECT_EQ(sj_parse_array_start(d.p), 0);
        EXPECT_EQ(sj_parse_array_end_if_empty(d.p), 0);
        // The array_next call that follows skips the blank before the ']'.
        EXPECT_EQ(sj_parse_int(d.p), 1);
        EXPECT_EQ(sj_parse_array_next(d.p), 1);
        EXPECT_EQ(d.p->error, 0);
    }
}

TEST(JsonLiteral, WordsAreMatchedWithoutLookingFurther) {
    {
        // Only the four letters are compared, so "truex" is accepted as true.
        Doc d("{\"a\": truex}");  // read as true; the next step trips on the x
        ASSERT_EQ(sj_parse_object_start(d.p), 0);
        ASSERT_NE(sj_parse_object_key(d.p), nullptr);
        EXPECT_EQ(sj_parse_boolean(d.p), 1);
        EXPECT_EQ(d.p->error, 0);
        EXPECT_EQ(sj_parse_object_next(d.p), 13);
        EXPECT_EQ(*d.p->current, 'x');
    }
    {
        Doc d("  tru");
        EXPECT_EQ(sj_parse_boolean(d.p), 0);
        EXPECT_EQ(d.p->error, 17);
        // On failure the position stays on the 't' after the skipped blanks.
        EXPECT_EQ(d.offset(), 2u);
    }
    {
        Doc d(" nul");
        EXPECT_EQ(sj_parse_null(d.p), 18);
        EXPECT_EQ(d.p->error, 18);
        EXPECT_EQ(d.offset(), 1u);
    }
}

// rc is both the value returned and the error stored afterwards.
struct SkipCase {
    const char *text;
    int rc;
    size_t offset;
};

// Numbers are skipped loosely: "-" or "007" pass. A '.' or exponent with no digits after it gives
// 6, with the position back at the number's start. Structural faults stop on the offending byte:
// in "[1,2,]", error 3 is at the ']' (offset 5). In the nested object, the position ends at 45, on
// the '!'.
TEST(JsonSkip, SkipsValuesOrStopsAtTheFault) {
    const SkipCase cases[] = {
        {"1.5e+3,", 0, 6},
        {"-0.25E-2 ", 0, 8},
        {"007", 0, 3},  // leading zeros are accepted
        {"-", 0, 1},    // so is a bare minus
        {"-.5", 0, 3},
        {"1.", 6, 0},
        {"1e", 6, 0},
        {" 1e+", 6, 1},
        {"1.x", 6, 0},
        {"\"s\\\"\" ", 0, 5},
        {"true", 0, 4},
        {"false", 0, 5},
        {"fals", 17, 0},
        {"null", 0, 4},
        {"nil", 18, 0},
        {"{}", 0, 2},
        {"[]", 0, 2},
        {"{\"a\":[1,{\"b\":[true,null,\"x\"]},-2.0e1],\"c\":{}}!", 0, 45},
        {"[1,2,]", 3, 5},
        {"{\"a\":1,}", 7, 7},
        {"{\"a\" 1}", 12, 5},
        {"[1 2]", 16, 3},
        {"{\"a\":1 \"b\":2}", 13, 7},
        {"[\"unterminated]", 2, 1},
        {"", 3, 0},
        {"]", 3, 0},
        {"+1", 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        EXPECT_EQ(sj_skip_value(d.p), c.rc);
        EXPECT_EQ(d.p->error, c.rc);
        EXPECT_EQ(d.offset(), c.offset);
    }
}

TEST(JsonSkip, ObjectAndArraySkippersCheckTheirType) {
    {
        Doc d("[1]");
        // A skipper given the other container type fails with that type's "expected" code: 11 here
        // and 15 below.
        EXPECT_EQ(sj_skip_object(d.p), 11);
    }
    {
        Doc d("{}");
        EXPECT_EQ(sj_skip_array(d.p), 15);
    }
    {
        Doc d(" {\"k\": [1, {\"x\": 1.5}]} ");
        EXPECT_EQ(sj_skip_object(d.p), 0);
        // The skip ends at 23, right after the last brace; the trailing blank is not consumed.
        EXPECT_EQ(d.offset(), 23u);
    }
    {
        Doc d("[[], {}, \"\"]");
        EXPECT_EQ(sj_skip_array(d.p), 0);
        EXPECT_EQ(*d.p->current, '\0');
    }
}

// The return value reflects only this call, while the stored error keeps the earlier 11.
TEST(JsonSkip, ASuccessfulSkipReportsZeroDespiteAnEarlierError) {
    Doc d("x [1]");
    EXPECT_EQ(sj_parse_object_start(d.p), 11);
    // The position is moved past the 'x' by hand so the skip starts at the array.
    ++d.p->current;
    EXPECT_EQ(sj_skip_value(d.p), 0);
    EXPECT_EQ(d.p->error, 11);  // never cleared by the parser
}

TEST(JsonSkip, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
    {
        // Exactly SJ_MAX_SKIP_DEPTH nested arrays are still accepted.
        std::string ok(SJ_MAX_SKIP_DEPTH, '[');
        ok += std::string(SJ_MAX_SKIP_DEPTH, ']');
        Doc d(ok);
        EXPECT_EQ(sj_skip_value(d.p), 0);
    }
    {
        std::string deep(1000000, '[');
        Doc d(deep);
        EXPECT_EQ(sj_skip_value(d.p), 3);
        // The refusal leaves the position on the first bracket beyond the limit, offset 1000.
        EXPECT_EQ(d.offset(), static_cast<size_t>(SJ_MAX_SKIP_DEPTH));
    }
    {
        std::string deep;
        for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
        Doc d(deep);
        // Objects nested through keys count toward the same limit.
        EXPECT_EQ(sj_skip_object(d.p), 3);
    }
}

struct IntCase {
    const char *text;
    int64_t value;
    int error;
    size_t offset;
};

// A range error puts the position back at 0. A '.' or exponent leaves it just after the integer
// part, as in "1.5", which stops at 1. Base 0 in strtoll makes "0x1F" 31 and "010" octal 8.
TEST(JsonNumber, SignedReads) {
    const IntCase cases[] = {
        {" 42,", 42, 0, 3},
        {"-9223372036854775808", INT64_MIN, 0, 20},
        {"9223372036854775807", INT64_MAX, 0, 19},
        {"9223372036854775808", 0, 5, 0},
        {"0x1F", 31, 0, 4},  // base taken from the prefix
        {"010", 8, 0, 3},
        {"1.5", 0, 6, 1},
        {"2e3", 0, 6, 1},
        {"abc", 0, 4, 0},
        {"", 0, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        // errno is cleared first because strtoll only sets ERANGE and never clears it; the test
        // expects ERANGE exactly for code 5.
        errno = 0;
        EXPECT_EQ(sj_parse_int64(d.p), c.value);
        EXPECT_EQ(d.p->error, c.error);
        EXPECT_EQ(d.offset(), c.offset);
        EXPECT_EQ(errno, c.error == 5 ? ERANGE : 0);
    }
}

TEST(JsonNumber, UnsignedReads) {
    // -1 cast to uint64_t is the largest value, which is still accepted; one more gives 5.
    const IntCase cases[] = {
        {"18446744073709551615", -1, 0, 20},
        {"18446744073709551616", 0, 5, 0},
        {" -1", 0, 6, 1},
        {"7E", 0, 6, 1},
        {"x", 0, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        EXPECT_EQ(sj_parse_uint64(d.p), static_cast<uint64_t>(c.value));
        EXPECT_EQ(d.p->error, c.error);
        EXPECT_EQ(d.offset(), c.offset);
    }
}

// The 32-bit reads restore even the skipped leading blank: every failing case ends at offset 0.
// For example, " 1.0" fails with 6 at offset 0, not 2.
TEST(JsonNumber, ThirtyTwoBitReadsPutThePositionBackOnError) {
    const IntCase int_cases[] = {
        {" 2147483647", INT32_MAX, 0, 11},
        {"-2147483648", INT32_MIN, 0, 11},
        {" 2147483648", 0, 5, 0},
        {" -2147483649", 0, 5, 0},
        {" 1.0", 0, 6, 0},
        {" z", 0, 4, 0},
    };
    for (const auto &c : int_cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        EXPECT_EQ(sj_parse_int(d.p), c.value);
        EXPECT_EQ(d.p->error, c.error);
        EXPECT_EQ(d.offset(), c.offset);
    }
    const IntCase uint_cases[] = {
        {" 4294967295", UINT32_MAX, 0, 11},
        {" 4294967296", 0, 5, 0},
        {" -0", 0, 6, 0},
    };
    for (const auto &c : uint_cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        EXPECT_EQ(sj_parse_uint(d.p), static_cast<uint32_t>(c.value));
        EXPECT_EQ(d.p->error, c.error);
        EXPECT_EQ(d.offset(), c.offset);
    }
}

// Peeks skip no white space, so " t" matches nothing, and the position never moves.
TEST(JsonPeek, LooksAtTheCurrentCharacterOnly) {
    struct {
        const char *text;
        int boolean, null, number, string, object, array;
    } cases[] = {
        {"t", 1, 0, 0, 0, 0, 0}, {"f", 1, 0, 0, 0, 0, 0}, {"n", 0, 1, 0, 0, 0, 0},
        {"-", 0, 0, 1, 0, 0, 0}, {"7", 0, 0, 1, 0, 0, 0}, {"\"", 0, 0, 0, 1, 0, 0},
        {"{", 0, 0, 0, 0, 1, 0}, {"[", 0, 0, 0, 0, 0, 1}, {" t", 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        EXPECT_EQ(sj_peek_is_boolean(d.p), c.boolean);
        EXPECT_EQ(sj_peek_is_null(d.p), c.null);
        EXPECT_EQ(sj_peek_is_number(d.p), c.number);
        EXPECT_EQ(sj_peek_is_string(d.p), c.string);
        EXPECT_EQ(sj_peek_is_object(d.p), c.object);
        EXPECT_EQ(sj_peek_is_array(d.p), c.array);
        EXPECT_EQ(d.offset(), 0u);
    }
}

struct ErrorText {
    const char *text;      // document
    int code;              // error stored in the parser
    size_t offset;         // position set before the call
    const char *detail;
    int err;               // errno at the call
    const char *want;
};

// The message is followed by " Error occured at offset N, character 'C'. ". Non-printable bytes
// are shown as \xNN. A set errno adds the system error text. Code 0 gives only "OK, no error." and
// ignores errno. A null detail prints "N/A", and a "%s" inside detail is copied as text, not
// treated as a format.
TEST(JsonStrerror, ComposesMessageOffsetCharacterAndSystemError) {
    const ErrorText cases[] = {
        {"", 0, 0, nullptr, EIO, "OK, no error."},
        {"", 11, 0, nullptr, 0,
         "JSON object is expected. Error occured at offset 0, character '\\x00'. "},
        {"ab\"c", 7, 2, nullptr, 0,
         "String is expected. Error occured at offset 2, character '\"'. "},
        {"a\tb", 9, 1, nullptr, 0,
         "Invalid character found in string. Check that strings do not contain control "
         "characters. Error occured at offset 1, character '\\x09'. "},
        {"\xe9", 9, 0, nullptr, 0,
         "Invalid character found in string. Check that strings do not contain control "
         "characters. Error occured at offset 0, character '\\xe9'. "},
        {"x", 5, 0, nullptr, ERANGE,
         "Number value is out of range for expected type. Error occured at offset 0, "
         "character 'x'. Also system error occured: Numerical result out of range (34)."},
        {"x", 21, 0, nullptr, 0,
         "Encountered an object field \"N/A\" not present in JSON schema. Remove excessive "
         "data from input JSON document or allow skipping unknown fields. Error occured at "
         "offset 0, character 'x'. "},
        {"x", 22, 0, "name", 0,
         "Encountered a duplicate field \"name\" in a JSON object. Remove duplicates from "
         "input JSON document or disable duplicate fields check. Error occured at offset 0, "
         "character 'x'. "},
        {"x", 23, 0, "100%s", 0,
         "Custom JSON value constraint failed: 100%s. Error occured at offset 0, "
         "character 'x'. "},
        {"x", 10, 0, nullptr, 0,
         "Invalid or unsupported Unicode character or escape sequence found in string. UTF8 "
         "encoded characters and '\\u' escape sequences are not supported. Error occured at "
         "offset 0, character 'x'. "},
        {"x", 24, 0, nullptr, 0, "unknown error code Error occured at offset 0, character 'x'. "},
        {"x", -1, 0, nullptr, 0, "unknown error code Error occured at offset 0, character 'x'. "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        Doc d(c.text);
        d.p->error = c.code;
        // The position is moved to the offset before the call, since the text reports the current
        // position.
        d.p->current += c.offset;
        d.p->detail = const_cast<char *>(c.detail);
        errno = c.err;
        EXPECT_STREQ(sj_parser_strerror(d.p), c.want);
        // Composing the text must leave errno as it found it.
        EXPECT_EQ(errno, c.err);
    }
}

TEST(JsonStrerror, AllMessagesAreDistinctAndKnown) {
    Doc d("");
    errno = 0;
    std::vector<std::string> seen;
    // Each code from 1 to 23 must have its own text, with no fallback to the unknown-code message.
    for (int code = 1; code <= 23; ++code) {
        d.p->error = code;
        std::string t = sj_parser_strerror(d.p);
        EXPECT_EQ(t.find("unknown error code"), std::string::npos) << code;
        for (const auto &s : seen) EXPECT_NE(s, t);
        seen.push_back(t);
    }
}

// An 1100-character detail overflows the 1024-byte buffer, so the text is cut at 1023 characters.
// The offset and system-error parts that would follow are dropped entirely.
TEST(JsonStrerror, LongTextIsCutAndLaterPiecesDropped) {
    std::string detail(1100, 'd');
    Doc d("x");
    d.p->error = 23;
    d.p->detail = detail.data();
    errno = EIO;
    std::string t = sj_parser_strerror(d.p);
    EXPECT_EQ(t.size(), 1023u);
    EXPECT_EQ(t.rfind("Custom JSON value constraint failed: ddd", 0), 0u);
    EXPECT_EQ(t.find("Error occured"), std::string::npos);
    EXPECT_EQ(t.find("system error"), std::string::npos);

    // Message and offset fit; the system error tail is cut at the limit.
    std::string mid(1000 - 45, 'm');
    d.p->detail = mid.data();
    t = sj_parser_strerror(d.p);
    EXPECT_EQ(t.size(), 1023u);
    EXPECT_NE(t.find(" Error occured at offset 0"), std::string::npos);
    EXPECT_EQ(t.find("Also system"), std::string::npos);
    // Cleared so that EIO does not leak into later tests.
    errno = 0;
}

// Hooks that count calls and check that the context is passed through.
struct Counter {
    int mallocs = 0, frees = 0, reallocs = 0;
    // When set, count_malloc returns null to drive the creation failure path.
    bool fail = false;
};
void *count_malloc(void *ctx, size_t n) {
    auto *c = static_cast<Counter *>(ctx);
    ++c->mallocs;
    return c->fail ? nullptr : std::malloc(n);
}
void *count_realloc(void *ctx, void *p, size_t n) {
    ++static_cast<Counter *>(ctx)->reallocs;
    return std::realloc(p, n);
}
void count_free(void *ctx, void *p) {
    ++static_cast<Counter *>(ctx)->frees;
    std::free(p);
}

// Only the parser record uses the hooks: one malloc at creation and one free at destruction.
// Skipping the whole document allocates nothing, and realloc is never called.
TEST(JsonLifecycle, HooksAreCopiedAndUsedForTheRecordOnly) {
    Counter c;
    sj_util_funcs f{&c, count_malloc, count_realloc, count_free};
    {
        Doc d("{\"a\": [\"x\", 1, true]}", &f);
        ASSERT_NE(d.p, nullptr);
        f.ctx = nullptr;  // the parser keeps its own copy
        EXPECT_EQ(d.p->funcs.ctx, &c);
        EXPECT_EQ(sj_skip_value(d.p), 0);
        EXPECT_EQ(c.mallocs, 1);
    }
    EXPECT_EQ(c.frees, 1);
    EXPECT_EQ(c.reallocs, 0);

    f.ctx = &c;
    c.fail = true;
    char text[] = "{}";
    // A failed allocation makes creation return null.
    EXPECT_EQ(sj_create_parser(text, &f), nullptr);
    // A null document gives null, even with default hooks.
    EXPECT_EQ(sj_create_parser(nullptr, nullptr), nullptr);
    sj_free_parser(nullptr);

    // A new parser starts with current at document, no detail, no error and the default hooks with
    // a null context.
    sj_parser *p = sj_create_parser(text, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->document, text);
    EXPECT_EQ(p->current, text);
    EXPECT_EQ(p->detail, nullptr);
    EXPECT_EQ(p->error, 0);
    EXPECT_EQ(p->funcs.malloc_func, sj_default_malloc);
    EXPECT_EQ(p->funcs.realloc_func, sj_default_realloc);
    EXPECT_EQ(p->funcs.free_func, sj_default_free);
    EXPECT_EQ(p->funcs.ctx, nullptr);
    sj_free_parser(p);
}

// Both calls return the same record. The second call resets it: the error 11 left by the first use
// becomes 0, and the hooks become the defaults. sj_free_parser on it releases nothing.
TEST(JsonLifecycle, DummyParserIsStaticAndResetOnEveryCall) {
    Counter c;
    sj_util_funcs f{&c, count_malloc, count_realloc, count_free};
    sj_parser *a = sj_get_dummy_parser(&f);
    EXPECT_EQ(a->funcs.ctx, &c);
    EXPECT_EQ(*a->current, '\0');
    EXPECT_EQ(sj_parse_object_start(a), 11);
    sj_parser *b = sj_get_dummy_parser(nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->error, 0);
    EXPECT_EQ(b->funcs.free_func, sj_default_free);
    sj_free_parser(b);  // ignored: the record is not on the heap
    EXPECT_EQ(c.frees, 0);
}

}  // namespace
