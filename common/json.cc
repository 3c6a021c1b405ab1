/*
 * Parses a JSON document in place as a pull parser: the caller walks the text with sj_parse_*
 * calls in document order, and each of those calls skips white space, checks the next token and
 * moves parser->current past it. Strings are unescaped inside the caller's buffer, so the document
 * is modified and returned strings point into it. Every failure goes through sj_fail, which stores
 * a code in parser->error for sj_parser_strerror to turn into a message with an offset and a
 * character. The skip functions walk values without keeping them, with nesting capped by
 * SJ_MAX_SKIP_DEPTH, and parser memory comes from the hooks in sj_util_funcs.
 */
#include "common/json.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace {

// Indexed by error code, with entry 0 for SJ_OK. sj_parser_strerror uses the entries that carry %s
// as format strings for codes from SJ_ERR_UNKNOWN_FIELD to SJ_ERR_CONSTRAINT, so the order here
// has to follow the codes.
const char *const kMessages[] = {
    "OK, no error.",
    "JSON array or object has ended.",
    "JSON document has ended prematurely. Check that all strings are properly ended.",
    "Any value is expected, but was not found.",
    "Number is expected.",
    "Number value is out of range for expected type.",
    "Invalid or unsupported number format. Check that there are no floating point numbers.",
    "String is expected.",
    "Invalid escape sequence found in string.",
    "Invalid character found in string. Check that strings do not contain control characters.",
    "Invalid or unsupported Unicode character or escape sequence found in string. UTF8 encoded "
    "characters and '\\u' escape sequences are not supported.",
    "JSON object is expected.",
    "JSON name separator (':') is expected inside an object.",
    "JSON value separator (',') or end of object is expected.",
    "Some required fields are missing from the JSON object. Check that input JSON document "
    "conforms to schema.",
    "JSON array is expected.",
    "JSON value separator (',') or end of array is expected.",
    "Boolean value is expected.",
    "'null' is expected.",
    "'null' is unexpected in this context. Check that input JSON document conforms to schema.",
    "Failed to allocate memory.",
    "Encountered an object field \"%s\" not present in JSON schema. Remove excessive data from "
    "input JSON document or allow skipping unknown fields.",
    "Encountered a duplicate field \"%s\" in a JSON object. Remove duplicates from input JSON "
    "document or disable duplicate fields check.",
    "Custom JSON value constraint failed: %s.",
};
constexpr int kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// String reader shared by sj_parse_string and the skip operations; the
// result code tells them apart from a stale error of an earlier step.
int read_string(sj_parser *p, char **out) {
    *out = nullptr;
    sj_skip_whitespace(p);
    char *quote = p->current;
    if (*quote != '"') return sj_fail(p, *quote == '\0' ? SJ_ERR_PREMATURE_END
                                                     : SJ_ERR_STRING_EXPECTED);
    // Unescapes in place: an escape of two source characters becomes one, so w falls behind r. For
    // the input "a\nb" (a backslash, then n), w ends one byte behind r, and the NUL written at the
    // closing quote ends the returned string there, inside the document.
    char *start = quote + 1;
    char *w = start;  // never ahead of r, so unread input is never overwritten
    char *r = start;
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*r);
        if (c == '"') {
            *w = '\0';
            // current moves past the closing quote, while the returned text ends at the NUL
            // written at w.
            p->current = r + 1;
            *out = start;
            return SJ_OK;
        }
        // The document ended inside the string, so the error is reported at the opening quote.
        if (c == '\0') {
            p->current = quote;
            return sj_fail(p, SJ_ERR_PREMATURE_END);
        }
        // Control characters and every byte of 0x80 or above, including any byte of a multi-byte
        // UTF-8 sequence, are refused, with current left on the offending byte.
        if (c < 0x20 || c >= 0x80) {
            p->current = r;
            return sj_fail(p, SJ_ERR_BAD_CHARACTER);
        }
        if (c != '\\') {
            *w++ = static_cast<char>(c);
            ++r;
            continue;
        }
        char e = r[1];
        switch (e) {
        case '"': case '\\': case '/': *w++ = e; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u':
            // strncmp stops at the terminating NUL, so this never reads
            // past the end of the document.
            if (std::strncmp(r + 2, "0000", 4) != 0) {
                p->current = r;
                return sj_fail(p, SJ_ERR_UNICODE);
            }
            *w++ = '\0';
            r += 4;
            break;
        case '\0':
            // A backslash as the last character: the string never ends.
            p->current = quote;
            return sj_fail(p, SJ_ERR_PREMATURE_END);
        default:
            p->current = r;
            return sj_fail(p, SJ_ERR_BAD_ESCAPE);
        }
        r += 2;
    }
}

// Reads a string followed by ':'. When only the separator is missing, *out still holds the key,
// which sj_parse_object_key relies on.
int read_key(sj_parser *p, char **out) {
    int rc = read_string(p, out);
    if (rc != SJ_OK) return rc;
    sj_skip_whitespace(p);
    if (*p->current != ':') return sj_fail(p, SJ_ERR_NAME_SEPARATOR);
    ++p->current;
    return SJ_OK;
}

// Skips one optional run of digits; the number of digits skipped.
size_t skip_digits(char *&s) {
    char *begin = s;
    while (is_digit(*s)) ++s;
    return static_cast<size_t>(s - begin);
}

int skip_value(sj_parser *p, int depth);

// Calls the public object helpers in the order start, empty check, then key/value/next rounds;
// sj_parse_object_next returns 0 after ',' and 1 after '}'. A trailing comma, as in {"a":1,},
// makes the next read_key fail with SJ_ERR_STRING_EXPECTED.
int skip_object(sj_parser *p, int depth) {
    if (sj_parse_object_start(p) != 0) return SJ_ERR_OBJECT_EXPECTED;
    if (sj_parse_object_end_if_empty(p)) return SJ_OK;
    for (;;) {
        char *key;
        int rc = read_key(p, &key);
        if (rc != SJ_OK) return rc;
        rc = skip_value(p, depth);
        if (rc != SJ_OK) return rc;
        rc = sj_parse_object_next(p);
        if (rc == 1) return SJ_OK;
        if (rc != 0) return rc;
    }
}

int skip_array(sj_parser *p, int depth) {
    if (sj_parse_array_start(p) != 0) return SJ_ERR_ARRAY_EXPECTED;
    if (sj_parse_array_end_if_empty(p)) return SJ_OK;
    for (;;) {
        int rc = skip_value(p, depth);
        if (rc != SJ_OK) return rc;
        rc = sj_parse_array_next(p);
        if (rc == 1) return SJ_OK;
        if (rc != 0) return rc;
    }
}

// depth counts the containers already open around this value.
int skip_value(sj_parser *p, int depth) {
    sj_skip_whitespace(p);
    char c = *p->current;
    if (c == '"') {
        char *s;
        return read_string(p, &s);
    }
    if (c == '-' || is_digit(c)) return sj_skip_number(p);
    // sj_parse_boolean returns 0 both for false and on failure, so success is told by whether
    // current moved.
    if (c == 't' || c == 'f') {
        char *before = p->current;
        sj_parse_boolean(p);
        return p->current == before ? SJ_ERR_BOOLEAN_EXPECTED : SJ_OK;
    }
    if (c == 'n') return sj_parse_null(p);
    if (c == '{' || c == '[') {
        // Untrusted input could nest deep enough to exhaust the stack.
        if (depth >= SJ_MAX_SKIP_DEPTH) return sj_fail(p, SJ_ERR_VALUE_EXPECTED);
        // A container gets depth + 1, so from sj_skip_value at 0 at most SJ_MAX_SKIP_DEPTH
        // containers can be open; the refused one fails with current on its '{' or '['.
        return c == '{' ? skip_object(p, depth + 1) : skip_array(p, depth + 1);
    }
    return sj_fail(p, SJ_ERR_VALUE_EXPECTED);
}

// Common part of the integer readers: reads after white space with errno
// cleared for the conversion (restored unless it reports a range error).
// Returns the error code it set, 0 on success.
template <typename T, typename Convert>
int parse_integer(sj_parser *p, T *value, Convert convert) {
    *value = 0;
    sj_skip_whitespace(p);
    char *start = p->current;
    int saved_errno = errno;
    // strtoll and strtoull never clear errno, so it is cleared first so that ERANGE refers to this
    // conversion. The caller's errno is put back unless ERANGE is kept, and sj_parser_strerror
    // then reports ERANGE as a system error.
    errno = 0;
    char *end = start;
    T v = convert(start, &end);
    int conv_errno = errno;
    if (conv_errno != ERANGE) errno = saved_errno;
    if (end == start) return sj_fail(p, SJ_ERR_NUMBER_EXPECTED);
    if (conv_errno == ERANGE) return sj_fail(p, SJ_ERR_NUMBER_RANGE);
    // A number with a fraction or exponent, such as 1.5, stops the conversion at '.', so it is
    // refused with current on that character instead of being read as 1.
    if (*end == '.' || *end == 'e' || *end == 'E') {
        p->current = end;
        return sj_fail(p, SJ_ERR_NUMBER_FORMAT);
    }
    p->current = end;
    *value = v;
    return SJ_OK;
}

int read_int64(sj_parser *p, int64_t *value) {
    // Base 0 lets strtoll take hexadecimal and octal forms too: 0x10 reads as 16 and 010 as 8.
    return parse_integer<int64_t>(p, value, [](const char *s, char **end) -> int64_t {
        return std::strtoll(s, end, 0);
    });
}

int read_uint64(sj_parser *p, uint64_t *value) {
    *value = 0;
    sj_skip_whitespace(p);
    // strtoull would quietly wrap a negative number around.
    if (*p->current == '-') return sj_fail(p, SJ_ERR_NUMBER_FORMAT);
    // Because of the check above, even -0 is refused, with current on the minus sign.
    return parse_integer<uint64_t>(p, value, [](const char *s, char **end) -> uint64_t {
        return std::strtoull(s, end, 0);
    });
}

}  // namespace

void *sj_default_malloc(void *, size_t size) { return std::malloc(size); }
void *sj_default_realloc(void *, void *ptr, size_t size) { return std::realloc(ptr, size); }
void sj_default_free(void *, void *ptr) { std::free(ptr); }

// A null pointer is ignored.
void sj_set_default_util_funcs(sj_util_funcs *funcs) {
    if (!funcs) return;
    funcs->ctx = nullptr;
    funcs->malloc_func = sj_default_malloc;
    funcs->realloc_func = sj_default_realloc;
    funcs->free_func = sj_default_free;
}

namespace {
char dummy_document[1] = "";
sj_parser dummy_parser;
}  // namespace

// funcs is copied into the parser, so the caller's struct need not outlive it. The document is
// only pointed to, and it must stay writable and alive while strings taken from it are used.
// Returns nullptr for a null document or when the allocation hook fails.
sj_parser *sj_create_parser(char *document, const sj_util_funcs *funcs) {
    if (!document) return nullptr;
    sj_util_funcs f;
    if (funcs)
        f = *funcs;
    else
        sj_set_default_util_funcs(&f);
    auto *p = static_cast<sj_parser *>(f.malloc_func(f.ctx, sizeof(sj_parser)));
    if (!p) return nullptr;
    p->document = document;
    p->current = document;
    p->detail = nullptr;
    p->error = SJ_OK;
    p->funcs = f;
    return p;
}

// Overwrites any earlier code and hands it back, so helpers can set and return an error in one
// statement. Apart from sj_create_parser and sj_get_dummy_parser, nothing here resets
// parser->error, so after a run of calls it holds the latest failure even if later calls
// succeeded.
int sj_fail(sj_parser *parser, int code) {
    parser->error = code;
    return code;
}

void sj_free_parser(sj_parser *parser) {
    // The dummy parser is static; handing it to a free hook would corrupt
    // the heap.
    if (!parser || parser == &dummy_parser) return;
    sj_util_funcs f = parser->funcs;
    f.free_func(f.ctx, parser);
}

sj_parser *sj_get_dummy_parser(const sj_util_funcs *funcs) {
    // The one static parser is reset on each call, dropping any state an earlier caller left. Its
    // empty document means any call that expects a token fails at once at offset 0, with current
    // on the NUL.
    dummy_document[0] = '\0';
    dummy_parser.document = dummy_document;
    dummy_parser.current = dummy_document;
    dummy_parser.detail = nullptr;
    dummy_parser.error = SJ_OK;
    if (funcs)
        dummy_parser.funcs = *funcs;
    else
        sj_set_default_util_funcs(&dummy_parser.funcs);
    return &dummy_parser;
}

namespace {

// Appends to buf, cutting the piece to what still fits (the text stays
// NUL-terminated); once the buffer is full, further pieces are dropped.
struct TextBuf {
    char *buf;
    size_t size;
    size_t len;

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        // len + 1 >= size means only the byte for the terminator is left.
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n < 0) {
            buf[len] = '\0';
            return;
        }
        // vsnprintf returns the untruncated length, so len is clamped to size - 1. Example: with
        // size 1024, len 1020 and a 10-character piece, room is 3, so three characters and a NUL
        // are written, len becomes 1023, and later pieces are dropped.
        size_t room = size - 1 - len;
        len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    }
};

}  // namespace

// Builds the message in one static buffer, so each call overwrites the text of the previous one.
// The text holds the message, the offset of current from the start of the document, the character
// at current, and the errno from entry when it is nonzero.
const char *sj_parser_strerror(const sj_parser *parser) {
    static char text[1024];
    int saved_errno = errno;  // before anything below can change it
    if (!parser) return "unknown error code";
    TextBuf out{text, sizeof(text), 0};
    text[0] = '\0';
    int code = parser->error;
    if (code == SJ_OK) {
        out.add("%s", kMessages[0]);
        return text;
    }
    // These messages take parser->detail through %s, with "N/A" when no detail was set.
    if (code >= SJ_ERR_UNKNOWN_FIELD && code <= SJ_ERR_CONSTRAINT) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        out.add(kMessages[code], parser->detail ? parser->detail : "N/A");
#pragma GCC diagnostic pop
    } else if (code > 0 && code < kMessageCount) {
        out.add("%s", kMessages[code]);
    } else {
        out.add("%s", "unknown error code");
    }
    out.add(" Error occured at offset %zu", static_cast<size_t>(parser->current - parser->document));
    // Printable ASCII is shown as it is and anything else in hex, so the terminating NUL at the
    // end of the document appears as '\x00'.
    unsigned char c = static_cast<unsigned char>(*parser->current);
    if (c >= 0x20 && c <= 0x7e)
        out.add(", character '%c'. ", c);
    else
        out.add(", character '\\x%.02x'. ", c);
    if (saved_errno != 0)
        out.add("Also system error occured: %s (%d).", std::strerror(saved_errno), saved_errno);
    // The formatting calls above may change errno, so the caller's value is put back.
    errno = saved_errno;
    return text;
}

void sj_skip_whitespace(sj_parser *parser) {
    while (is_space(*parser->current)) ++parser->current;
}

int sj_parse_object_start(sj_parser *parser) {
    sj_skip_whitespace(parser);
    if (*parser->current != '{') return sj_fail(parser, SJ_ERR_OBJECT_EXPECTED);
    ++parser->current;
    return 0;
}

int sj_parse_object_end_if_empty(sj_parser *parser) {
    sj_skip_whitespace(parser);
    if (*parser->current != '}') return 0;
    ++parser->current;
    return 1;
}

// Returns the key even when only the ':' is missing, with parser->error set to
// SJ_ERR_NAME_SEPARATOR; for any other failure it returns nullptr.
char *sj_parse_object_key(sj_parser *parser) {
    char *key;
    int rc = read_key(parser, &key);
    return rc == SJ_OK || rc == SJ_ERR_NAME_SEPARATOR ? key : nullptr;
}

// Returns 0 after ',' when another member follows, 1 after '}' when the object is done, or the
// error code.
int sj_parse_object_next(sj_parser *parser) {
    sj_skip_whitespace(parser);
    char c = *parser->current;
    if (c == ',' || c == '}') {
        ++parser->current;
        return c == ',' ? 0 : 1;
    }
    return sj_fail(parser, SJ_ERR_OBJECT_NEXT);
}

int sj_parse_array_start(sj_parser *parser) {
    sj_skip_whitespace(parser);
    if (*parser->current != '[') return sj_fail(parser, SJ_ERR_ARRAY_EXPECTED);
    ++parser->current;
    return 0;
}

int sj_parse_array_end_if_empty(sj_parser *parser) {
    sj_skip_whitespace(parser);
    if (*parser->current != ']') return 0;
    ++parser->current;
    return 1;
}

int sj_parse_array_next(sj_parser *parser) {
    sj_skip_whitespace(parser);
    char c = *parser->current;
    if (c == ',' || c == ']') {
        ++parser->current;
        return c == ',' ? 0 : 1;
    }
    return sj_fail(parser, SJ_ERR_ARRAY_NEXT);
}

// Returns nullptr on failure. On success it returns a pointer into the document to the unescaped
// text, valid as long as the document is.
char *sj_parse_string(sj_parser *parser) {
    char *s;
    read_string(parser, &s);
    return s;
}

// A 0 result may be false or a failure, and failure leaves current on the token. Callers tell the
// two apart by whether current moved, as skip_value does.
int sj_parse_boolean(sj_parser *parser) {
    sj_skip_whitespace(parser);
    if (std::strncmp(parser->current, "true", 4) == 0) {
        parser->current += 4;
        return 1;
    }
    if (std::strncmp(parser->current, "false", 5) == 0) {
        parser->current += 5;
        return 0;
    }
    sj_fail(parser, SJ_ERR_BOOLEAN_EXPECTED);
    return 0;
}

int sj_parse_null(sj_parser *parser) {
    sj_skip_whitespace(parser);
    if (std::strncmp(parser->current, "null", 4) != 0) return sj_fail(parser, SJ_ERR_NULL_EXPECTED);
    parser->current += 4;
    return 0;
}

// Returns 0 on any failure. A format failure leaves current on the '.', 'e' or 'E', while other
// failures leave it at the start of the number.
int64_t sj_parse_int64(sj_parser *parser) {
    int64_t v;
    read_int64(parser, &v);
    return v;
}

uint64_t sj_parse_uint64(sj_parser *parser) {
    uint64_t v;
    read_uint64(parser, &v);
    return v;
}

// Reads the value as 64-bit, then narrows it: 3000000000 parses but exceeds INT32_MAX (2147483647)
// and fails with SJ_ERR_NUMBER_RANGE. On any failure current goes back to where it was on entry,
// before any white space, and 0 is returned.
int32_t sj_parse_int(sj_parser *parser) {
    char *entry = parser->current;
    int64_t v;
    int rc = read_int64(parser, &v);
    if (rc == SJ_OK && (v < INT32_MIN || v > INT32_MAX)) rc = sj_fail(parser, SJ_ERR_NUMBER_RANGE);
    if (rc != SJ_OK) {
        parser->current = entry;
        return 0;
    }
    return static_cast<int32_t>(v);
}

// Same scheme for unsigned values: -5 is refused with SJ_ERR_NUMBER_FORMAT and 4294967296 with
// SJ_ERR_NUMBER_RANGE, and both restore current and return 0.
uint32_t sj_parse_uint(sj_parser *parser) {
    char *entry = parser->current;
    uint64_t v;
    int rc = read_uint64(parser, &v);
    if (rc == SJ_OK && v > UINT32_MAX) rc = sj_fail(parser, SJ_ERR_NUMBER_RANGE);
    if (rc != SJ_OK) {
        parser->current = entry;
        return 0;
    }
    return static_cast<uint32_t>(v);
}

int sj_skip_value(sj_parser *parser) { return skip_value(parser, 0); }

// Starts at depth 1 because the object being skipped is itself open, matching what skip_value
// passes.
int sj_skip_object(sj_parser *parser) {
    return skip_object(parser, 1);
}

int sj_skip_array(sj_parser *parser) {
    return skip_array(parser, 1);
}

// Checks the shape only, without converting: an optional '-', digits, a fraction that needs at
// least one digit, and an exponent with an optional sign that needs at least one digit. 12.5e-3 is
// taken whole, while 1. and 2e+ fail with current left at the start of the number.
int sj_skip_number(sj_parser *parser) {
    sj_skip_whitespace(parser);
    char *s = parser->current;
    if (*s == '-') ++s;
    skip_digits(s);
    if (*s == '.') {
        ++s;
        if (skip_digits(s) == 0) return sj_fail(parser, SJ_ERR_NUMBER_FORMAT);
    }
    if (*s == 'e' || *s == 'E') {
        ++s;
        if (*s == '+' || *s == '-') ++s;
        if (skip_digits(s) == 0) return sj_fail(parser, SJ_ERR_NUMBER_FORMAT);
    }
    parser->current = s;
    return SJ_OK;
}

// The peek functions look at current without skipping white space, so the caller has to skip it
// first. They test one character only, so an 'n' does not guarantee a valid null.
int sj_peek_is_boolean(const sj_parser *parser) {
    char c = *parser->current;
    return c == 't' || c == 'f';
}

int sj_peek_is_null(const sj_parser *parser) { return *parser->current == 'n'; }

int sj_peek_is_number(const sj_parser *parser) {
    char c = *parser->current;
    return c == '-' || is_digit(c);
}

int sj_peek_is_string(const sj_parser *parser) { return *parser->current == '"'; }
int sj_peek_is_object(const sj_parser *parser) { return *parser->current == '{'; }
int sj_peek_is_array(const sj_parser *parser) { return *parser->current == '['; }
