// A small pull parser for JSON text held in a writable, NUL-terminated
// buffer. It builds no tree: the caller asks, step by step, for what it
// expects next. Strings are unescaped in place, so every string handed back
// points into the caller's buffer, which must outlive the parser and them.
//
// Supported subset: ASCII strings without \u escapes (only \u0000), integers
// as readable values (other numbers can only be skipped).
#pragma once

#include <cstddef>
#include <cstdint>

// Allocation hooks; ctx is passed as the first argument to each of them.
struct sj_util_funcs {
    void *ctx;
    void *(*malloc_func)(void *ctx, size_t size);
    void *(*realloc_func)(void *ctx, void *ptr, size_t size);
    void (*free_func)(void *ctx, void *ptr);
};

// Parser state over one document. detail fills the "%s" of codes 21-23
// (client code sets it); error is never reset by the parser.
struct sj_parser {
    char *document;  // start of the document; error offsets count from here
    char *current;   // next character to read
    char *detail;    // null until client code sets it
    int32_t error;   // 0 while no error has occurred
    sj_util_funcs funcs;
};

enum sj_error_code {
    SJ_OK = 0,
    SJ_ERR_ENDED = 1,
    SJ_ERR_PREMATURE_END = 2,
    SJ_ERR_VALUE_EXPECTED = 3,
    SJ_ERR_NUMBER_EXPECTED = 4,
    SJ_ERR_NUMBER_RANGE = 5,
    SJ_ERR_NUMBER_FORMAT = 6,
    SJ_ERR_STRING_EXPECTED = 7,
    SJ_ERR_BAD_ESCAPE = 8,
    SJ_ERR_BAD_CHARACTER = 9,
    SJ_ERR_UNICODE = 10,
    SJ_ERR_OBJECT_EXPECTED = 11,
    SJ_ERR_NAME_SEPARATOR = 12,
    SJ_ERR_OBJECT_NEXT = 13,
    SJ_ERR_MISSING_FIELDS = 14,
    SJ_ERR_ARRAY_EXPECTED = 15,
    SJ_ERR_ARRAY_NEXT = 16,
    SJ_ERR_BOOLEAN_EXPECTED = 17,
    SJ_ERR_NULL_EXPECTED = 18,
    SJ_ERR_NULL_UNEXPECTED = 19,
    SJ_ERR_NO_MEMORY = 20,
    SJ_ERR_UNKNOWN_FIELD = 21,
    SJ_ERR_DUPLICATE_FIELD = 22,
    SJ_ERR_CONSTRAINT = 23,
};

// Containers nested deeper than this are refused by the skip operations
// (error 3 at the opening bracket) instead of exhausting the stack.
constexpr int SJ_MAX_SKIP_DEPTH = 1000;

// Default hooks: the C library's malloc, realloc and free; ctx is ignored.
void *sj_default_malloc(void *ctx, size_t size);
void *sj_default_realloc(void *ctx, void *ptr, size_t size);
void sj_default_free(void *ctx, void *ptr);
// Fills *funcs with a null context and the default hooks.
void sj_set_default_util_funcs(sj_util_funcs *funcs);

// New parser over document (hooks copied; null hooks: the defaults), or null
// when document is null or the allocation fails.
sj_parser *sj_create_parser(char *document, const sj_util_funcs *funcs);
// Releases the parser through its own free hook; null and the dummy parser
// are ignored.
void sj_free_parser(sj_parser *parser);
// The shared static parser over an empty document, reset to the given (or
// default) hooks on every call. Never to be freed.
sj_parser *sj_get_dummy_parser(const sj_util_funcs *funcs);

// Records code as the parser's error and returns it: the parsing steps
// use it, and so does client code that checks a document's schema.
int sj_fail(sj_parser *parser, int code);

// Text of the parser's error with its offset and character (and errno, when
// set), in a static 1024-byte buffer that the next call overwrites.
const char *sj_parser_strerror(const sj_parser *parser);

// Moves past blanks, tabs, newlines, vertical tabs, form feeds and returns.
void sj_skip_whitespace(sj_parser *parser);

// 0 after "{", else error 11 and 11.
int sj_parse_object_start(sj_parser *parser);
// 1 after "}", else 0; never sets an error.
int sj_parse_object_end_if_empty(sj_parser *parser);
// The key, with the ":" after it consumed; null on a string error. A missing
// ":" sets error 12 but the key is still returned.
char *sj_parse_object_key(sj_parser *parser);
// 0 after ",", 1 after "}", else error 13 and 13.
int sj_parse_object_next(sj_parser *parser);
// 0 after "[", else error 15 and 15.
int sj_parse_array_start(sj_parser *parser);
// 1 after "]", else 0; never sets an error.
int sj_parse_array_end_if_empty(sj_parser *parser);
// 0 after ",", 1 after "]", else error 16 and 16.
int sj_parse_array_next(sj_parser *parser);

// The unescaped string (inside the document), or null with an error set.
char *sj_parse_string(sj_parser *parser);
// 1 for true, 0 for false; 0 also with error 17, so check the error code.
int sj_parse_boolean(sj_parser *parser);
// 0 after "null", else error 18 and 18.
int sj_parse_null(sj_parser *parser);

// strtoll with base from the prefix; 0 with error 4 (no digits), 5 (out of
// range) or 6 (followed by ".", "e", "E").
int64_t sj_parse_int64(sj_parser *parser);
// As sj_parse_int64 with strtoull; a leading "-" gives error 6.
uint64_t sj_parse_uint64(sj_parser *parser);
// 64-bit read narrowed to 32 bits (error 5 when it does not fit); on any
// error 0 and the position is put back where the call found it.
int32_t sj_parse_int(sj_parser *parser);
uint32_t sj_parse_uint(sj_parser *parser);

// Skip operations: 0 when the value was skipped, else the error code they set.
int sj_skip_value(sj_parser *parser);
int sj_skip_object(sj_parser *parser);
int sj_skip_array(sj_parser *parser);
// 0, or 6 with error 6 (position left at the start of the number).
int sj_skip_number(sj_parser *parser);

// 1 when the character at the current position (white space not skipped)
// starts a value of that kind, else 0.
int sj_peek_is_boolean(const sj_parser *parser);
int sj_peek_is_null(const sj_parser *parser);
int sj_peek_is_number(const sj_parser *parser);
int sj_peek_is_string(const sj_parser *parser);
int sj_peek_is_object(const sj_parser *parser);
int sj_peek_is_array(const sj_parser *parser);
