// The diff of --apply: what systemctl show says a slice holds, under the
// names of both generations of systemd, against the limits wanted.
#include "apply/diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// A limited value of v.
LimitValue Limit(uint64_t v) { return {true, v}; }
// Value-initialised, so limited is false: no limit.
const LimitValue kNone = {};

// Renders each change as "property:old->new", joined by single blanks, in wanted's order; an empty
// string means the slice already holds everything.
std::string Changes(const std::vector<WantedLimit> &wanted, const char *block) {
    std::string out;
    for (const LimitChange &c : diff_limits(wanted, diff_read_shown(block))) {
        char *text = nullptr;
        size_t size = 0;
        // diff_put_value writes to a FILE, so a memory stream catches its text for the comparison.
        FILE *f = open_memstream(&text, &size);
        fprintf(f, "%s:", c.property.c_str());
        diff_put_value(c.property, c.old_value, f);
        fputs("->", f);
        diff_put_value(c.property, c.new_value, f);
        fclose(f);
        out += (out.empty() ? "" : " ") + std::string(text);
        free(text);
    }
    return out;
}

}  // namespace

// One wanted set against blocks from both generations of systemd, including one where legacy and
// modern names disagree.
TEST(ApplyDiff, ShownAgainstWanted) {
    const std::vector<WantedLimit> wanted = {
        {"cpu-quota", Limit(500000)},
        {"memory-limit", Limit(1073741824)},
        {"tasks-max", Limit(256)},
        {"blk-io-read /dev/vda", Limit(10000000)},
    };
    // what labels the case on failure; changes is the exact expected output of Changes.
    struct Case {
        const char *what;
        const char *block;
        const char *changes;
    } cases[] = {
        {"a fresh slice (systemd 252)",
         "Id=user-1001.slice\nCPUQuotaPerSecUSec=infinity\nMemoryMax=infinity\n"
         "MemoryLimit=infinity\nMemoryHigh=infinity\nTasksMax=4915\n",
         "cpu-quota:null->50 memory-limit:null->1073741824 tasks-max:4915->256 "
         "blk-io-read /dev/vda:null->10000000"},
        {"all in place under the legacy names",
         "CPUQuotaPerSecUSec=500ms\nMemoryMax=infinity\nMemoryLimit=1073741824\nTasksMax=256\n"
         "BlockIOReadBandwidth=/dev/vda 10000000\n",
         ""},
        {"all in place under the modern names (systemd 258)",
         "CPUQuotaPerSecUSec=500ms\nMemoryMax=1073741824\nTasksMax=256\n"
         "IOReadBandwidthMax=/dev/vda 10000000\n",
         ""},
        {"the modern name wins where it holds a limit",
         "CPUQuotaPerSecUSec=500ms\nMemoryMax=2147483648\nMemoryLimit=1073741824\nTasksMax=256\n"
         "BlockIOReadBandwidth=/dev/vda 10000000\nIOReadBandwidthMax=/dev/vda 5000000\n",
         "memory-limit:2147483648->1073741824 blk-io-read /dev/vda:5000000->10000000"},
        {"a lifted bandwidth and another device",
         "CPUQuotaPerSecUSec=1s 500ms\nMemoryLimit=1073741824\nTasksMax=256\n"
         "BlockIOReadBandwidth=/dev/vda 0\nBlockIOReadBandwidth=/dev/vdb 100\n",
         "cpu-quota:150->50 blk-io-read /dev/vda:null->10000000"},
        {"a quota that is not whole percent", "CPUQuotaPerSecUSec=333ms\n", "cpu-quota:33.30->50 "
         "memory-limit:null->1073741824 tasks-max:null->256 blk-io-read /dev/vda:null->10000000"},
    };
    // SCOPED_TRACE adds the case's label to any failing expectation inside the loop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Changes(wanted, c.block), c.changes);
    }
}

// Lifted limits: what the file's "infinity" becomes, and what systemd
// shows for a limit that is not there.
TEST(ApplyDiff, NoLimitMatchesEveryLiftedForm) {
    const std::vector<WantedLimit> wanted = {
        {"cpu-quota", kNone},   {"memory-limit", kNone},        {"memory-high", kNone},
        {"tasks-max", kNone},   {"blk-io-write /dev/sda", kNone}, {"blk-io-read-iops /dev/sda", kNone},
    };
    // Every value here must read as no limit, the MemoryLimit number too: MemoryMax=infinity is
    // lifted, so the legacy value is the one compared.
    EXPECT_EQ(Changes(wanted,
                      "CPUQuotaPerSecUSec=infinity\nMemoryMax=infinity\n"
                      "MemoryLimit=1098412116148224\nMemoryHigh=18446744073709551615\n"
                      "TasksMax=infinity\nIOWriteBandwidthMax=/dev/sda 18446744073709551615\n"
                      "IOReadIOPSMax=/dev/sda 18446744073709551615\n"),
              "");
    // The other direction: a held limit against a wanted "no limit" is a change to null.
    EXPECT_EQ(Changes(wanted, "TasksMax=100\nIOReadIOPSMax=/dev/sda 50\n"),
              "tasks-max:100->null blk-io-read-iops /dev/sda:50->null");
}

// desired_wanted on a set built by the setters: each lifted form written by a setter must come
// back as no limit.
TEST(ApplyDiff, WantedFromALimitSet) {
    UserLimits ul = {};
    // "50%" becomes 500000, at 10000 per percent.
    ASSERT_EQ(set_limit(&ul.cpu_quota, "50%", "CPUQuota"), 0);
    ASSERT_EQ(set_limit(&ul.memory_limit, UL_NO_MEMORY_LIMIT, "MemoryLimit"), 0);
    ASSERT_EQ(set_limit(&ul.tasks_max, "infinity", "TasksMax"), 0);
    // A bandwidth of 0 is read with zero lifting, so it comes out as no limit.
    ASSERT_EQ(add_blk_io_limit(&ul.blk_io_read, "/dev/sda 0", "BlockIOReadBandwidth"), 0);
    ASSERT_EQ(add_blk_io_limit(&ul.blk_io_write, "/dev/sda 1000", "BlockIOWriteBandwidth"), 0);
    // "infinity" is no number, so value_of leaves it as no limit.
    ASSERT_EQ(add_blk_io_limit(&ul.io_read_iops, "/dev/sda infinity", "IOReadIOPSMax"), 0);
    std::string got;
    for (const WantedLimit &w : desired_wanted(ul)) {
        got += w.property + "=" + (w.value.limited ? std::to_string(w.value.value) : "none") + ";";
    }
    // The order is desired_wanted's fixed one (quota, memory, tasks, then the read, write and IOPS
    // lists), not the order the setters ran in.
    EXPECT_EQ(got,
              "cpu-quota=500000;memory-limit=none;tasks-max=none;blk-io-read /dev/sda=none;"
              "blk-io-write /dev/sda=1000;blk-io-read-iops /dev/sda=none;");
    // ul lives on the stack and is not handed to ul_destroy, so each string and list it got is
    // freed here; memory_high was never set.
    free(ul.cpu_quota);
    free(ul.memory_limit);
    free(ul.tasks_max);
    for (PropertyList *l : {&ul.blk_io_read, &ul.blk_io_write, &ul.io_read_iops}) {
        for (uint64_t i = 0; i < l->count; i++) free(l->items[i]);
        free(l->items);
    }
}
