// libFuzzer target for the streaming JSON parser (built and run by scripts/fuzz).
//
// The first input byte picks a driver, the rest is the document. Besides the
// sanitizers, every step checks what callers rely on: the position stays
// inside the document and never moves back, nothing at or after the position
// is overwritten (but inside an unterminated string), strings handed back lie
// before the position, error codes are known ones and the error text fits
// its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json.h"

namespace {

struct Check {
    sj_parser *p;
    const char *doc;
    size_t len;                // length of the document up to its NUL
    std::vector<char> orig;    // the document as given, NUL included
    const char *last;          // position after the previous step

    void require(bool ok) {
        if (!ok) __builtin_trap();
    }

    // After every step.
    void step() {
        require(p->current >= doc && p->current <= doc + len);
        require(p->current >= last);
        last = p->current;
        size_t off = static_cast<size_t>(p->current - doc);
        if (std::memcmp(doc + off, orig.data() + off, len - off + 1) != 0) {
            // Only an unterminated string may have been unescaped past the
            // position, which then rests on its opening quote.
            require(p->error == SJ_ERR_PREMATURE_END && *p->current == '"');
            std::memcpy(orig.data(), doc, len + 1);
        }
        require(p->error >= 0 && p->error <= 23);
    }

    void string(const char *s) {
        if (!s) {
            require(p->error != 0);
            return;
        }
        require(s > doc && s < p->current);
        require(s + std::strlen(s) < p->current);
    }

    void text() {
        const char *t = sj_parser_strerror(p);
        require(t && std::strlen(t) < 1024);
    }
};

// Walks a value with the typed operations, as schema-driven client code does.
void walk(Check &c, int depth) {
    sj_parser *p = c.p;
    sj_skip_whitespace(p);
    c.step();
    if (depth > 200) {
        sj_skip_value(p);
        c.step();
        return;
    }
    if (sj_peek_is_object(p)) {
        if (sj_parse_object_start(p) != 0) __builtin_trap();
        c.step();
        if (sj_parse_object_end_if_empty(p)) return c.step();
        for (;;) {
            int before = p->error;
            char *key = sj_parse_object_key(p);
            c.step();
            c.string(key);
            if (!key || p->error != before) return;
            walk(c, depth + 1);
            if (p->error != before) return;
            int rc = sj_parse_object_next(p);
            c.step();
            if (rc != 0) return;
        }
    }
    if (sj_peek_is_array(p)) {
        if (sj_parse_array_start(p) != 0) __builtin_trap();
        c.step();
        if (sj_parse_array_end_if_empty(p)) return c.step();
        for (;;) {
            int before = p->error;
            walk(c, depth + 1);
            if (p->error != before) return;
            int rc = sj_parse_array_next(p);
            c.step();
            if (rc != 0) return;
        }
    }
    if (sj_peek_is_string(p)) {
        c.string(sj_parse_string(p));
    } else if (sj_peek_is_boolean(p)) {
        int v = sj_parse_boolean(p);
        c.require(v == 0 || v == 1);
    } else if (sj_peek_is_null(p)) {
        sj_parse_null(p);
    } else if (sj_peek_is_number(p)) {
        const char *entry = p->current;
        int before = p->error;
        sj_parse_int(p);
        if (p->error != before) c.require(p->current == entry);
        c.step();
        sj_skip_number(p);
    } else {
        sj_skip_value(p);
    }
    c.step();
}

// Calls operations in an order derived from the input, errors or not
// (operations never look at an earlier error).
void random_steps(Check &c, uint32_t seed) {
    sj_parser *p = c.p;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 1103515245u + 12345u;
        const char *entry = p->current;
        switch ((seed >> 16) % 22) {
        case 0: sj_skip_whitespace(p); break;
        case 1: sj_parse_object_start(p); break;
        case 2: sj_parse_object_end_if_empty(p); break;
        case 3: c.string(sj_parse_object_key(p)); break;
        case 4: sj_parse_object_next(p); break;
        case 5: sj_parse_array_start(p); break;
        case 6: sj_parse_array_end_if_empty(p); break;
        case 7: sj_parse_array_next(p); break;
        case 8: c.string(sj_parse_string(p)); break;
        case 9: sj_parse_boolean(p); break;
        case 10: sj_parse_null(p); break;
        case 11: sj_skip_value(p); break;
        case 12: sj_skip_object(p); break;
        case 13: sj_skip_array(p); break;
        case 14: sj_skip_number(p); break;
        case 15: sj_parse_int64(p); break;
        case 16: sj_parse_uint64(p); break;
        case 17: {
            int before = p->error;
            p->error = 0;
            sj_parse_int(p);
            if (p->error != 0) c.require(p->current == entry);
            if (p->error == 0) p->error = before;
            break;
        }
        case 18: {
            int before = p->error;
            p->error = 0;
            sj_parse_uint(p);
            if (p->error != 0) c.require(p->current == entry);
            if (p->error == 0) p->error = before;
            break;
        }
        case 19:
            c.require(sj_peek_is_boolean(p) + sj_peek_is_null(p) + sj_peek_is_number(p) +
                          sj_peek_is_string(p) + sj_peek_is_object(p) +
                          sj_peek_is_array(p) <= 1);
            break;
        case 20: c.text(); break;
        case 21: {
            // Client code's own codes with a detail text from the document.
            p->error = 21 + static_cast<int>((seed >> 8) % 3);
            p->detail = p->current;
            c.text();
            p->detail = nullptr;
            break;
        }
        }
        c.step();
        c.text();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::vector<char> buf(data + 1, data + size);
    buf.push_back('\0');
    sj_parser *p = sj_create_parser(buf.data(), nullptr);
    if (!p) __builtin_trap();
    Check c{p, buf.data(), std::strlen(buf.data()), buf, buf.data()};

    switch (mode % 3) {
    case 0: {
        int rc = sj_skip_value(p);
        c.require(rc == p->error || (rc == 0 && p->error == 0));
        c.step();
        break;
    }
    case 1:
        walk(c, 0);
        break;
    case 2: {
        uint32_t seed = mode;
        for (size_t i = 1; i < size; ++i) seed = seed * 31u + data[i];
        random_steps(c, seed);
        break;
    }
    }
    c.text();
    sj_free_parser(p);
    return 0;
}
