// Escaping of text placed inside JSON strings: the reports are assembled from
// fixed fragments, and the names put between them (device names, service
// names) come from the host, so they may hold quotes, backslashes or control
// characters that would break the document.
#pragma once

#include <cstdio>

// Writes s to out as the inside of a JSON string (no surrounding quotes):
// '"' and '\' are backslash-escaped, control characters below 0x20 become
// \b, \f, \n, \r, \t or \u00XX; every other byte is written unchanged, so a
// name without such characters comes out byte for byte. A null s writes
// nothing. Returns 0, or EOF when writing failed.
int json_escape_fputs(const char *s, FILE *out);

// The same escaping into a new malloc'ed string (the caller frees it);
// null when s is null or memory runs out.
char *json_escape_dup(const char *s);
