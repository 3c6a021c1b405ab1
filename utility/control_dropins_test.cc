// Reading set-property's drop-ins of a user slice the way systemd reads
// them, on a fake host's /etc.
#include "utility/control_dropins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakehost.h"

using fakehost::FakeHost;

// The uid is written in decimal, and the property name goes in unchanged between "50-" and
// ".conf".
TEST(ControlDropIns, PathOfAProperty) {
    EXPECT_EQ(control_drop_in_path(10001, "BlockIOReadBandwidth"),
              "/etc/systemd/system.control/user-10001.slice.d/50-BlockIOReadBandwidth.conf");
}

// Each case writes one drop-in into a fresh fake host. It compares the values the reader returns,
// each followed by '|', against the expected list in order.
TEST(ControlDropIns, ValuesAsSystemdReadsOneFile) {
    // Every drop-in starts with a comment and a [Slice] header, which the reader must pass over.
    const std::string head = "# set-property\n[Slice]\n";
    struct Case {
        const char *what;
        const char *property;
        bool per_device;
        std::string text;
        std::vector<std::string> values;
    } cases[] = {
        {"the list after its empty assignment", "BlockIOReadBandwidth", true,
         head + "BlockIOReadBandwidth=\nBlockIOReadBandwidth=/dev/vda 1000000\n", {"/dev/vda 1000000"}},
        {"a device given again takes the later value", "BlockIOReadBandwidth", true,
         head + "BlockIOReadBandwidth=/dev/vda 1\nBlockIOReadBandwidth=/dev/vdb 2\n"
                "BlockIOReadBandwidth=/dev/vda 3\n",
         {"/dev/vda 3", "/dev/vdb 2"}},
        {"an empty assignment drops what came before", "BlockIOReadBandwidth", true,
         head + "BlockIOReadBandwidth=/dev/vda 1\nBlockIOReadBandwidth=\n", {}},
        {"other properties, comments and blanks are passed over", "BlockIOWriteBandwidth", true,
         head + "; BlockIOWriteBandwidth=/dev/x 1\nBlockIOReadBandwidth=/dev/vda 5\n"
                "  BlockIOWriteBandwidth = /dev/vda\t7  \n",
         {"/dev/vda 7"}},
        {"a plain property ends as its last value", "MemoryLimit", false,
         head + "MemoryLimit=1\nMemoryLimit=512M\n", {"512M"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost host;
        const std::string path = control_drop_in_path(1000, c.property);
        host.Write(path, c.text);
        // The reader runs inside the host so that its fopen sees the fake /etc. Its return code is
        // the status checked below, and its values come back on stdout.
        auto r = host.Call([&] {
            std::vector<std::string> values;
            int rc = control_drop_in_values(path.c_str(), c.property, c.per_device, &values);
            for (const std::string &v : values) printf("%s|", v.c_str());
            return rc;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want;
        // An empty expected list gives an empty string, which matches no output at all.
        for (const std::string &v : c.values) want += v + "|";
        EXPECT_EQ(r.out, want);
    }
}

// The list starts with a stale value, to show that the reader clears it even when the file is
// absent. Nothing may appear on stderr.
TEST(ControlDropIns, AMissingFileIsNotAnError) {
    FakeHost host;
    auto r = host.Call([] {
        std::vector<std::string> values{"stale"};
        int rc = control_drop_in_values(control_drop_in_path(1000, "MemoryLimit").c_str(),
                                        "MemoryLimit", false, &values);
        return rc == 1 && values.empty() ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}
