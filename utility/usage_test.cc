// The parsers behind --show-limits and --usage: systemd's time spans and
// the kernel's keyed and per-device statistics files.
#include "utility/usage_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Each text is parsed into a fresh zero, and the microseconds are compared only for cases meant to
// succeed. Spans add up across words, so "2min 30s" is 120 s plus 30 s, 150000000 us. A bare
// number, a lone unit and a negative span all fail.
TEST(UsageParse, Timespan) {
    struct {
        const char *text;
        bool ok;
        uint64_t usec;
    } cases[] = {
        {"500ms", true, 500000},
        {"1s", true, 1000000},
        {"1s 500ms", true, 1500000},
        {"1.500000s", true, 1500000},
        {"2min 30s", true, 150000000},
        {"10ms", true, 10000},
        {"250us", true, 250},
        {"250\xc2\xb5s", true, 250},
        {"1h", true, 3600000000},
        {"infinity", false, 0},
        {"", false, 0},
        {"5", false, 0},
        {"5 parsecs", false, 0},
        {"ms", false, 0},
        {"-5ms", false, 0},
    };
    for (const auto &c : cases) {
        uint64_t usec = 0;
        EXPECT_EQ(usage_parse_timespan(c.text, &usec), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(usec, c.usec) << c.text;
        }
    }
}

TEST(UsageParse, KeyedValue) {
    const std::string stat = "usage_usec 15\nnr_throttled 3\nthrottled_usec 250\nmax 9\n";
    struct {
        std::string text;
        const char *key;
        bool ok;
        uint64_t value;
    } cases[] = {
        {stat, "usage_usec", true, 15},
        {stat, "nr_throttled", true, 3},
        {stat, "throttled_usec", true, 250},
        // A key is a whole word: "max" is not the start of "max_usage".
        {"max_usage 4\nmax 9\n", "max", true, 9},
        {"high 1\n", "max", false, 0},
        {"max abc\n", "max", false, 0},
        {"max -1\n", "max", false, 0},
        {"max 18446744073709551615", "max", true, UINT64_MAX},
        {"max 18446744073709551616\n", "max", false, 0},
        {"", "max", false, 0},
    };
    for (const auto &c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(usage_keyed_value(c.text, c.key, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(UsageParse, IoBytes) {
    uint64_t r = 0, w = 0;
    // The rbytes and wbytes fields are summed over both devices: 100 + 5 = 105 read and 20 + 7 =
    // 27 written.
    EXPECT_TRUE(usage_io_stat_bytes("8:0 rbytes=100 wbytes=20 rios=1 wios=2 dbytes=0 dios=0\n"
                                    "8:16 rbytes=5 wbytes=7 rios=1 wios=1 dbytes=0 dios=0\n",
                                    &r, &w));
    EXPECT_EQ(r, 105u);
    EXPECT_EQ(w, 27u);
    EXPECT_FALSE(usage_io_stat_bytes("", &r, &w));
    // A line lacking the rbytes and wbytes fields gives nothing to sum.
    EXPECT_FALSE(usage_io_stat_bytes("8:0 rios=1 wios=2\n", &r, &w));

    // Only the Read and Write lines count: 4096 + 10 = 4106 and 512 + 1 = 513. The Sync, Async and
    // Total lines are ignored.
    EXPECT_TRUE(usage_blkio_bytes("8:0 Read 4096\n8:0 Write 512\n8:0 Sync 0\n8:0 Async 4608\n"
                                  "8:0 Total 4608\n8:16 Read 10\n8:16 Write 1\nTotal 4619\n",
                                  &r, &w));
    EXPECT_EQ(r, 4106u);
    EXPECT_EQ(w, 513u);
    EXPECT_FALSE(usage_blkio_bytes("Total 0\n", &r, &w));
}
