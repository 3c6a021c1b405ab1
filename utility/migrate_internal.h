// Parsers behind utility/migrate.cc, reached by its tests.
#pragma once

#include <cstdint>
#include <string>

// A size the way systemd reads it from a unit file: digits, maybe a
// fraction, and a suffix K, M, G, T, P or E of base (1024 for memory, 1000
// for bandwidths) or B; as a count of bytes ("512M", 1024 -> "536870912").
// Other text (a percentage, several terms, a count beyond 64 bits) comes
// back as it stands.
std::string migrate_in_bytes(const std::string &text, uint64_t base);
