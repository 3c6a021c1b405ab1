// Parsers behind utility/usage.cc, reached by its tests.
#pragma once

#include <cstdint>
#include <string>

// Microseconds in a systemd time span as systemctl show prints it
// ("500ms", "1s 500ms", "1.500000s", "2min 30s"); false for "infinity",
// an empty text or anything else it cannot read.
bool usage_parse_timespan(const std::string &text, uint64_t *usec);

// The number after the first line of text that starts with key and a blank
// ("nr_throttled 5"); false when no such line holds a whole number.
bool usage_keyed_value(const std::string &text, const char *key, uint64_t *value);

// The sums of the "rbytes=" and "wbytes=" fields over the lines of a v2
// io.stat; false when text has no line with both.
bool usage_io_stat_bytes(const std::string &text, uint64_t *read, uint64_t *written);

// The sums of the "Read" and "Write" lines of a v1
// blkio.throttle.io_service_bytes(_recursive); false when text has none.
bool usage_blkio_bytes(const std::string &text, uint64_t *read, uint64_t *written);
