// The sizes of legacy drop-ins, read the way systemd reads them.
#include "utility/migrate_internal.h"

#include <gtest/gtest.h>

namespace {

TEST(MigrateInBytes, SuffixesFractionsAndWhatIsLeftAlone) {
    struct {
        const char *text;
        uint64_t base;
        const char *bytes;
    } cases[] = {
        {"268435456", 1024, "268435456"},
        {"512M", 1024, "536870912"},
        {"1M", 1000, "1000000"},  // bandwidths count in thousands
        {"1.5G", 1024, "1610612736"},
        {"0.5K", 1000, "500"},
        {"2048B", 1024, "2048"},
        {"16E", 1024, "16E"},  // beyond 64 bits
        {"15E", 1024, "17293822569102704640"},
        {"18446744073709551616", 1024, "18446744073709551616"},
        {"infinity", 1024, "infinity"},
        {"50%", 1024, "50%"},
        {"1G 512M", 1024, "1G 512M"},
        {"5k", 1024, "5k"},  // systemd takes upper-case suffixes only
        {"", 1024, ""},
        {"M", 1024, "M"},
    };
    for (const auto &c : cases) EXPECT_EQ(migrate_in_bytes(c.text, c.base), c.bytes) << c.text;
}

}  // namespace
