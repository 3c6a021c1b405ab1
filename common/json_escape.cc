/*
 * Escapes text for the inside of a JSON string, either streamed to a FILE or built as a new heap
 * string. Both entry points ask escape_of about each byte and get back either a fixed escape
 * sequence or null, meaning the byte is copied as it is. json_escape_dup walks the input twice:
 * once to size the result and once to fill it.
 */
#include "common/json_escape.h"

#include <cstdlib>
#include <cstring>

namespace {

// The escape sequence for c, or null when c goes out as it is. buf must have
// room for "\u00XX" and its terminator.
const char *escape_of(unsigned char c, char buf[7]) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
    }
    if (c < 0x20) {
        snprintf(buf, 7, "\\u%04x", c);
        return buf;
    }
    return nullptr;
}

}  // namespace

int json_escape_fputs(const char *s, FILE *out) {
    if (!s) return 0;
    const char *run = s;  // start of the bytes written unchanged
    char buf[7];
    // Unchanged bytes are gathered into runs and written with one fwrite each. For "q\"q", "q" is
    // written at the quote, then the escape, and the last "q" at the NUL.
    for (const char *p = s;; p++) {
        // The terminator is never looked up, so esc is null there and the NUL check below decides
        // the exit.
        const char *esc = *p ? escape_of(static_cast<unsigned char>(*p), buf) : nullptr;
        if (!*p || esc) {
            size_t n = static_cast<size_t>(p - run);
            if (n && fwrite(run, 1, n, out) != n) return EOF;
            if (!*p) return 0;
            if (fputs(esc, out) == EOF) return EOF;
            run = p + 1;
        }
    }
}

char *json_escape_dup(const char *s) {
    if (!s) return nullptr;
    char buf[7];
    // Starts at 1 for the terminator; for "a\n" the total is 1 + 1 + 2 = 4.
    size_t len = 1;
    for (const char *p = s; *p; p++) {
        const char *esc = escape_of(static_cast<unsigned char>(*p), buf);
        len += esc ? strlen(esc) : 1;
    }
    char *r = static_cast<char *>(malloc(len));
    if (!r) return nullptr;
    char *w = r;
    // This pass must pick exactly the escapes the sizing pass counted, or w would run past the len
    // bytes allocated.
    for (const char *p = s; *p; p++) {
        const char *esc = escape_of(static_cast<unsigned char>(*p), buf);
        if (esc) {
            size_t n = strlen(esc);
            memcpy(w, esc, n);
            w += n;
        } else {
            *w++ = *p;
        }
    }
    *w = '\0';
    return r;
}
