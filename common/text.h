// Character classes of the parsers, independent of the locale the program
// runs in.
#pragma once

// The C locale's isspace: blank, tab, line feed, vertical tab, form feed,
// carriage return.
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
