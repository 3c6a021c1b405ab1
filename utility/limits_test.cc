// The limit set: validation, formatting and repeats of each limit option.
#include "utility/limits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "utility/cgroups.h"

using fakehost::FakeHost;

namespace {

std::vector<std::string> items(const PropertyList &l) {
    // Copies exactly count entries out of items, so whole lists can be compared with == and their
    // order is checked along with their content.
    return std::vector<std::string>(l.items, l.items + l.count);
}

}  // namespace

// Leading zeros pass ("007"), but any sign or surrounding whitespace fails. 18446744073709551615
// (2^64-1) is the largest text accepted, and one more overflows and fails. Both the empty string
// and a null pointer give 0.
TEST(IsValidNumber, AcceptsUnsigned64BitDecimalsInDigitsAlone) {
    struct Case {
        const char *text;
        int valid;
    } cases[] = {
        {"0", 1},      {"50", 1},   {"18446744073709551615", 1}, {"+7", 0}, {" 7", 0},
        {"007", 1},    {"\t7", 0}, {"\n7", 0},                  {"7\n", 0}, {"", 0},
        {"", 0},       {"-1", 0},   {"18446744073709551616", 0}, {"7 ", 0}, {"7x", 0},
        {"abc", 0},    {"0x10", 0}, {"1.5", 0},                  {" -1", 0}, {"\t-5", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(is_valid_number(c.text), c.valid) << c.text;
    EXPECT_EQ(is_valid_number(nullptr), 0);
}

// rc holds only the last setter's result. On a repeat the first value always stays: the same value
// gives 0 plus a "Skip" line, and a different one gives -1, even when it is invalid ("abc"). "" is
// accepted for the CPU quota as "CPUQuota=" but refused for memory. A lone invalid value leaves
// the field null.
TEST(LimitSet, CpuQuotaAndMemoryLimitValuesAndRepeats) {
    // Each case runs against a fresh set on a host supporting everything.
    struct Case {
        std::vector<std::string> cpu, mem;  // option values in order
        int rc;                             // result of the last setter
        const char *cpu_quota;              // resulting assignment or null
        const char *memory_limit;
        const char *err;
    } cases[] = {
        {{"50"}, {}, 0, "CPUQuota=50%", nullptr, ""},
        {{"0"}, {}, 0, "CPUQuota=0%", nullptr, ""},
        {{"400"}, {}, 0, "CPUQuota=400%", nullptr, ""},
        {{""}, {}, 0, "CPUQuota=", nullptr, ""},
        {{"50", "50"}, {}, 0, "CPUQuota=50%", nullptr, "Skip same limit for the CPU quota: '50'\n"},
        {{"50", "60"}, {}, -1, "CPUQuota=50%", nullptr,
         "Fail to set two different limits for the CPU quota: '50' and '60'\n"},
        {{"50", "abc"}, {}, -1, "CPUQuota=50%", nullptr,
         "Fail to set two different limits for the CPU quota: '50' and 'abc'\n"},
        {{"-1"}, {}, -1, nullptr, nullptr,
         "No or invalid value for CPU quota, expected a number: '-1'\n"},
        {{}, {"1024"}, 0, nullptr, "MemoryLimit=1024", ""},
        {{}, {"18446744073709551615"}, 0, nullptr, "MemoryLimit=18446744073709551615", ""},
        {{}, {"18446744073709551616"}, -1, nullptr, nullptr,
         "No or invalid value for memory, expected a number: '18446744073709551616'\n"},
        {{}, {""}, -1, nullptr, nullptr, "No or invalid value for memory, expected a number: ''\n"},
        {{}, {"1024", "1024"}, 0, nullptr, "MemoryLimit=1024", "Skip same limit for the memory: '1024'\n"},
        {{}, {"1024", "2048"}, -1, nullptr, "MemoryLimit=1024",
         "Fail to set two different limits for the memory: '1024' and '2048'\n"},
    };
    for (const Case &c : cases) {
        // A fresh host per case keeps each case's stderr in its own r.err, so the expected message
        // matches that case's lines alone.
        FakeHost host;
        auto r = host.Call([&] {
            // Every controller is marked supported so that no case fails on the support check,
            // only on its values.
            cg_support = CG_CPU | CG_CPUACCT | CG_MEMORY | CG_BLKIO;
            UserLimits ul{};
            int rc = 0;
            for (const std::string &v : c.cpu) rc = ul_set_cpu_quota(&ul, v.c_str());
            for (const std::string &v : c.mem) rc = ul_set_memory_limit(&ul, v.c_str());
            // Two nulls count as equal, so a case expecting no assignment passes only when the
            // setter left the field null.
            auto same = [](const char *a, const char *b) {
                return (!a && !b) || (a && b && strcmp(a, b) == 0);
            };
            // ok is decided before the strings are freed, because the comparison reads them.
            bool ok = rc == c.rc && same(ul.cpu_quota, c.cpu_quota) &&
                      same(ul.memory_limit, c.memory_limit);
            free(ul.cpu_quota);
            free(ul.memory_limit);
            return ok ? 0 : 1;
        });
        // Names the case by its last value, e.g. "cpu 60" for {"50", "60"}.
        std::string label = (c.cpu.empty() ? "mem " + c.mem.back() : "cpu " + c.cpu.back());
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// With no controller supported, every setter fails with the support message alone. Even
// "nosuchdisk" produces no stat error, which shows the check comes before the value is parsed or
// the device resolved.
TEST(LimitSet, UnsupportedControllersAreRefusedBeforeTheValueIsLookedAt) {
    FakeHost host;
    auto r = host.Call([] {
        cg_support = 0;
        UserLimits ul{};
        int a = ul_set_cpu_quota(&ul, "50");
        int b = ul_set_memory_limit(&ul, "1");
        int c = ul_add_blk_io_read_limit(&ul, "nosuchdisk 1");
        int d = ul_add_blk_io_write_limit(&ul, "nosuchdisk 1");
        return (a == -1 && b == -1 && c == -1 && d == -1 && !ul.cpu_quota && !ul.memory_limit &&
                ul.blk_io_read.count == 0)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "CPU quota limit is not supported on this OS configuration\n"
              "Memory limit is not supported on this OS configuration\n"
              "BlkIO limit is not supported on this OS configuration\n"
              "BlkIO limit is not supported on this OS configuration\n");
}

// The host has sda (8:0) and sdb (8:16). The second "sda" read differs only by a tab, so it is a
// repeat (0). "sda 200" then conflicts (-1). The write list is separate, so "sda 200" is new there
// (0). "sdb" without a bandwidth yields an empty value (-1), and sdz fails its stat (-1). Names
// come back as /dev paths.
TEST(LimitSet, BlockIoEntriesResolveDevicesAndDetectRepeats) {
    FakeHost host;
    host.Disk("sda", 8, 0);
    host.Disk("sdb", 8, 16);
    auto r = host.Call([] {
        cg_support = CG_BLKIO;
        UserLimits ul{};
        std::vector<int> rcs = {
            ul_add_blk_io_read_limit(&ul, "sda 1048576"),
            ul_add_blk_io_read_limit(&ul, "sda \t1048576"),  // same limit again
            ul_add_blk_io_read_limit(&ul, "sda 200"),        // different limit
            ul_add_blk_io_write_limit(&ul, "sda 200"),       // write does not conflict
            ul_add_blk_io_read_limit(&ul, "sdb"),            // no bandwidth
            ul_add_blk_io_read_limit(&ul, "sdz 1"),          // no such device
        };
        std::vector<int> want = {0, 0, -1, 0, -1, -1};
        bool ok = rcs == want &&
                  items(ul.blk_io_read) ==
                      std::vector<std::string>{"BlockIOReadBandwidth=/dev/sda 1048576"} &&
                  items(ul.blk_io_write) ==
                      std::vector<std::string>{"BlockIOWriteBandwidth=/dev/sda 200"};
        // The limits are copied into a calloc'd block so that ul_destroy is given heap memory; ul
        // itself is not touched afterwards.
        UserLimits *heap = static_cast<UserLimits *>(calloc(1, sizeof(UserLimits)));
        *heap = ul;
        ul_destroy(heap);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Skip same limit for the BlkIO device /dev/sda: '1048576'\n"
              "Fail to set two different limits for the BlkIO device /dev/sda: '1048576' and "
              "'200'\n"
              "No or invalid value for speed for BlkIO device /dev/sdb, expected a number: ''\n"
              "Failed to detect BlkIO device, stat('/dev/sdz') returned error: No such file or "
              "directory\n");
}

// The first add gives a capacity of 10, and the 11th raises it to 20, so both growth steps are
// traced.
TEST(LimitSet, ListGrowsByTenAndKeepsOrder) {
    PropertyList list{};
    std::vector<std::string> want;
    for (int i = 0; i < 11; i++) {
        std::string entry = "/dev/d" + std::to_string(i) + " " + std::to_string(i);
        ASSERT_EQ(add_blk_io_limit(&list, entry.c_str(), "BlockIOReadBandwidth"), 0);
        want.push_back("BlockIOReadBandwidth=" + entry);
        EXPECT_EQ(list.capacity, i < 10 ? 10u : 20u);
    }
    // Two empty entries both return 0 and both appear in the list, so an empty entry is never
    // taken as a repeat.
    EXPECT_EQ(add_blk_io_limit(&list, "", "BlockIOReadBandwidth"), 0);
    EXPECT_EQ(add_blk_io_limit(&list, "", "BlockIOReadBandwidth"), 0);  // never a repeat
    want.push_back("BlockIOReadBandwidth=");
    want.push_back("BlockIOReadBandwidth=");
    EXPECT_EQ(items(list), want);
    // A bare PropertyList has no owner to destroy it, so each item and then the array are freed
    // here.
    for (uint64_t i = 0; i < list.count; i++) free(list.items[i]);
    free(list.items);
}
