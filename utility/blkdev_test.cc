// Block devices on fake hosts laid out as a real kernel does it:
// /sys/dev/block/MAJ:MIN links into the device's directory, a partition's
// directory lies inside its disk's, /dev/block/MAJ:MIN links to ../name.
#include "utility/blkdev.h"
#include "utility/blkdev_internal.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fakehost.h"

using fakehost::FakeHost;

namespace {

// Every diagnostic from blkio_perror starts with this text, so each expected stderr below is this
// prefix plus the message of one failing step, ended by a newline.
const char kPrefix[] = "Failed to detect BlkIO device, ";

// The device number of the real file system that holds the fake host's
// scratch directory: paths there are on a "disk" the test can describe.
struct DevNum {
    unsigned major = 0, minor = 0;
    // Formats the number the way /sys/dev/block/ and /dev/block/ entries are named: {8, 1} gives
    // "8:1".
    std::string Str() const { return std::to_string(major) + ":" + std::to_string(minor); }
};

DevNum ScratchDev(const FakeHost &h) {
    DevNum d;
    // A device string that does not parse as two numbers fails the test; the returned number then
    // stays 0:0.
    EXPECT_EQ(std::sscanf(h.ScratchDevice().c_str(), "%u:%u", &d.major, &d.minor), 2);
    return d;
}

// Another number on the same major for the disk of a partition.
DevNum OtherDev(const DevNum &d) { return {d.major, d.minor + 1000}; }

// Prints an owned result (or "(null)") and frees it.
int PrintOwned(char *s) {
    // A null result prints "(null)", so the captured output tells a failed lookup apart from any
    // name, and free(nullptr) does nothing.
    printf("%s", s ? s : "(null)");
    free(s);
    // Returning 0 is what makes r.status 0 in CheckLookup whatever the lookup gave.
    return 0;
}

// What one call should give: the argument (built from the host), the
// printed result and the diagnostics when not quiet.
struct Expect {
    // Built by prepare because some arguments, such as the scratch path, are known only once the
    // host exists.
    std::string arg;
    std::string out;
    // Compared only for non-quiet runs; a quiet run must leave stderr empty.
    std::string err;
};

struct LookupCase {
    const char *name;
    // Changes the fresh host the case needs (on top of BaseHost) and returns what the call should
    // give there.
    Expect (*prepare)(FakeHost &);
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<std::tuple<LookupCase, bool>> &i) {
    // For example "Missing" with quiet true is named "MissingQuiet", so both runs of a case get
    // distinct test names.
    return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "Quiet" : "");
}

// Every host of the lookup tables has sda (8:0) with its partition sda1.
void BaseHost(FakeHost &h) {
    h.Disk("sda", 8, 0);
    h.Partition("sda", "sda1", 8, 1);
}

// --- get_blk_io_dev_path_by_name ---

const LookupCase kPathByName[] = {
    {"WholeDisk", [](FakeHost &) { return Expect{"sda", "/dev/sda", ""}; }},
    {"PartitionNodeWithoutQueue", [](FakeHost &) { return Expect{"sda1", "/dev/sda1", ""}; }},
    {"LinkToDeviceNodeKeptUnresolved",
     [](FakeHost &h) {
         // A block node whose name differs from the link used to reach it; the expected result is
         // the link's own path, not /dev/dm-0.
         h.MakeBlockNode("/dev/dm-0", 253, 0);
         h.Symlink("../dm-0", "/dev/mapper/vg0-data");
         return Expect{"mapper/vg0-data", "/dev/mapper/vg0-data", ""};
     }},
    {"CharacterDeviceOnDeviceFileSystem",
     [](FakeHost &) {
         // /dev/null exists but is a character device, so the call returns null.
         return Expect{"null", "(null)",
                       std::string(kPrefix) + "null is not a system block device\n"};
     }},
    {"Missing",
     [](FakeHost &) {
         return Expect{"sdz", "(null)",
                       std::string(kPrefix) +
                           "stat('/dev/sdz') returned error: No such file or directory\n"};
     }},
    // Names that would lead out of /dev are refused before anything is
    // looked at, even where they end on a disk with a queue.
    {"ClimbsOutOfDev",
     [](FakeHost &h) {
         // The scratch directory's device gets a whole disk with a queue, so only the name check
         // can turn this case down.
         DevNum d = ScratchDev(h);
         h.Disk("vdq", d.major, d.minor);
         // With a scratch path of "/tmp/s" the name is "../tmp/s", and "/dev/" + name would reach
         // the scratch directory.
         std::string name = ".." + h.Scratch();
         return Expect{name, "(null)",
                       std::string(kPrefix) + "'" + name + "' is not a plain device name under /dev\n"};
     }},
    {"AbsoluteName",
     [](FakeHost &) {
         return Expect{"/dev/sda", "(null)",
                       std::string(kPrefix) + "'/dev/sda' is not a plain device name under /dev\n"};
     }},
    {"DotComponent",
     [](FakeHost &) {
         // Each component of the name is checked: "." and an empty component between slashes are
         // refused, like "..".
         return Expect{"mapper/./x", "(null)",
                       std::string(kPrefix) + "'mapper/./x' is not a plain device name under /dev\n"};
     }},
    {"EmptyComponent",
     [](FakeHost &) {
         return Expect{"mapper//x", "(null)",
                       std::string(kPrefix) + "'mapper//x' is not a plain device name under /dev\n"};
     }},
    // A link planted outside /dev that leads back to a disk: systemd would
    // follow it again later, wherever it leads then.
    {"LinkLeadingOutOfDevAndBack",
     [](FakeHost &h) {
         h.Mkdir("/run/x");
         // The chain is /dev/outlink -> ../run/x/sdalink -> /dev/sda: it ends on a disk with a
         // queue but passes through /run.
         h.Symlink("/dev/sda", "/run/x/sdalink");
         h.Symlink("../run/x/sdalink", "/dev/outlink");
         return Expect{"outlink", "(null)", std::string(kPrefix) + "'outlink' leads out of /dev\n"};
     }},
    {"AbsoluteLink",
     [](FakeHost &h) {
         // An absolute target counts as leading out of /dev even when it names a path inside /dev.
         h.Symlink("/dev/sda", "/dev/abslink");
         return Expect{"abslink", "(null)", std::string(kPrefix) + "'abslink' leads out of /dev\n"};
     }},
    {"RegularFileUnderDev",
     [](FakeHost &h) {
         // A regular file under /dev is refused with the same message as a character device.
         h.Write("/dev/plain", "");
         return Expect{"plain", "(null)",
                       std::string(kPrefix) + "plain is not a system block device\n"};
     }},
    {"NameTooLongForAPath",
     [](FakeHost &) {
         // The expected message holds "/dev/" and only the first 4090 characters of the
         // 4100-character name.
         return Expect{std::string(4100, 'a'), "(null)",
                       std::string(kPrefix) + "stat('/dev/" + std::string(4090, 'a') +
                           "') returned error: File name too long\n"};
     }},
};

class PathByName : public testing::TestWithParam<std::tuple<LookupCase, bool>> {};

// Runs one lookup case on a fresh host through fn, quietly or not.
void CheckLookup(const LookupCase &c, bool quiet, char *(*fn)(int, const char *)) {
    // Each case gets a fresh host, so no case sees what another case's prepare created.
    FakeHost host;
    BaseHost(host);
    Expect e = c.prepare(host);
    const std::string arg = e.arg;
    const int q = quiet;

    // arg lives on this frame until Call returns, so the lambda may hold it by reference; q and fn
    // are copied.
    auto r = host.Call([&arg, q, fn] { return PrintOwned(fn(q, arg.c_str())); });

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.err, quiet ? "" : e.err);
}

TEST_P(PathByName, ChecksTheNameUnderDev) {
    const auto &[c, quiet] = GetParam();
    CheckLookup(c, quiet, get_blk_io_dev_path_by_name);
}

// Combine with Bool runs every case twice, quiet and not; the output must be the same both times.
INSTANTIATE_TEST_SUITE_P(Hosts, PathByName,
                         testing::Combine(testing::ValuesIn(kPathByName), testing::Bool()),
                         CaseName);

// --- get_blk_io_dev_name_by_path ---

Expect OnPartition(FakeHost &h, bool disk_queue) {
    // The scratch directory sits on partition vdp2; its disk vdp takes the same major with the
    // minor raised by 1000, so the two numbers never collide.
    DevNum d = ScratchDev(h), disk = OtherDev(d);
    h.Disk("vdp", disk.major, disk.minor, disk_queue);
    h.Partition("vdp", "vdp2", d.major, d.minor);
    // The answer for a path on a partition is the name of its disk, not of the partition.
    return Expect{h.Scratch(), "vdp", ""};
}

const LookupCase kNameByPath[] = {
    {"DirectoryOnWholeDisk",
     [](FakeHost &h) {
         DevNum d = ScratchDev(h);
         h.Disk("vdq", d.major, d.minor);
         return Expect{h.Scratch(), "vdq", ""};
     }},
    {"DirectoryOnPartitionGivesItsDisk", [](FakeHost &h) { return OnPartition(h, true); }},
    {"PartitionOfDiskWithoutQueue",
     [](FakeHost &h) {
         // Same layout, but the disk has no queue, so the lookup fails after climbing from the
         // partition to its disk.
         Expect e = OnPartition(h, false);
         // The message names the disk's number, showing that the queue check runs on the disk, not
         // on the partition holding the path.
         return Expect{e.arg, "(null)",
                       std::string(kPrefix) + "device '" + OtherDev(ScratchDev(h)).Str() +
                           "' for path '" + e.arg + "' doesn't have queue\n"};
     }},
    {"NoQueueAndNoPartition",
     [](FakeHost &h) {
         // A whole disk without a queue: the lookup then asks whether the device is a partition,
         // and that check fails.
         DevNum d = ScratchDev(h);
         h.Disk("vdq", d.major, d.minor, false);
         return Expect{h.Scratch(), "(null)",
                       std::string(kPrefix) + "access('/sys/dev/block/" + d.Str() +
                           "/partition') for path '" + h.Scratch() +
                           "' returned error: No such file or directory\n"};
     }},
    {"DiskNumberFileMissing",
     [](FakeHost &h) {
         Expect e = OnPartition(h, true);
         // The expected message shows the disk's number is read from
         // "/sys/dev/block/<partition>/../dev", the partition directory's parent, so removing the
         // disk's dev file breaks that read.
         h.Remove("/sys/devices/virtual/block/vdp/dev");
         return Expect{e.arg, "(null)",
                       std::string(kPrefix) + "fopen('/sys/dev/block/" + ScratchDev(h).Str() +
                           "/../dev') for path '" + e.arg +
                           "' returned error: No such file or directory\n"};
     }},
    {"DiskNumberFileMalformed",
     [](FakeHost &h) {
         Expect e = OnPartition(h, true);
         // A dev file that does not start with "maj:min" makes the read fail with EINVAL in the
         // message.
         h.Write("/sys/devices/virtual/block/vdp/dev", "vdp\n");
         return Expect{e.arg, "(null)",
                       std::string(kPrefix) + "fscanf('/sys/dev/block/" + ScratchDev(h).Str() +
                           "/../dev') for path '" + e.arg +
                           "' returned error: Invalid argument\n"};
     }},
    {"DeviceLinkMissing",
     [](FakeHost &h) {
         DevNum d = ScratchDev(h);
         h.Disk("vdq", d.major, d.minor);
         // The disk and its queue are still present; only the /dev/block link that gives the name
         // is gone, so the failure comes at readlink.
         h.Remove("/dev/block/" + d.Str());
         return Expect{h.Scratch(), "(null)",
                       std::string(kPrefix) + "readlink('/dev/block/" + d.Str() +
                           "') returned error: No such file or directory\n"};
     }},
    {"MissingPath",
     [](FakeHost &) {
         // A path that does not exist fails at its first step, stat, before any device is looked
         // at.
         return Expect{"/nonexistent/vhosts", "(null)",
                       std::string(kPrefix) +
                           "stat('/nonexistent/vhosts') returned error: No such file or directory\n"};
     }},
};

class NameByPath : public testing::TestWithParam<std::tuple<LookupCase, bool>> {};

TEST_P(NameByPath, FindsTheDiskHoldingThePath) {
    const auto &[c, quiet] = GetParam();
    CheckLookup(c, quiet, get_blk_io_dev_name_by_path);
}

INSTANTIATE_TEST_SUITE_P(Hosts, NameByPath,
                         testing::Combine(testing::ValuesIn(kNameByPath), testing::Bool()),
                         CaseName);

// --- the building blocks ---

TEST(CheckScheduler, QueueFileDecides) {
    FakeHost host;
    BaseHost(host);
    // A regular file where a directory is expected makes access below it fail with ENOTDIR instead
    // of ENOENT.
    host.Write("/sys/dev/block/10:0", "not a directory\n");
    const struct {
        const char *device;
        const char *path;
        int expected;
        std::string err;
    } cases[] = {
        {"8:0", nullptr, 0, ""},
        {"8:0", "sda", 0, ""},
        {"8:1", nullptr, -1, ""},
        {"8:1", "sda1", -1, std::string(kPrefix) + "device '8:1' for path 'sda1' doesn't have queue\n"},
        {"9:9", "/srv", -1, std::string(kPrefix) + "device '9:9' for path '/srv' doesn't have queue\n"},
        {"10:0", nullptr, -1,
         std::string(kPrefix) +
             "access(/sys/dev/block/10:0/queue/scheduler) returned error: Not a directory\n"},
    };
    for (const auto &c : cases) {
        for (int quiet : {0, 1}) {
            auto r = host.Call([&c, quiet] {
                // Prints the return value so the output can be compared as text; the lambda
                // returns 0 on its own.
                printf("%d", check_blk_io_dev_scheduler(quiet, c.device, c.path));
                return 0;
            });
            EXPECT_EQ(r.out, std::to_string(c.expected)) << c.device << " quiet " << quiet;
            EXPECT_EQ(r.err, quiet ? "" : c.err) << c.device << " quiet " << quiet;
        }
    }
}

TEST(GetDevName, LastComponentOfTheDeviceLink) {
    FakeHost host;
    BaseHost(host);
    // The link target ends with a slash; the expected name "sdc" is the last non-empty component.
    host.Symlink("../sdc/", "/dev/block/8:32");
    // A node in place of a link makes readlink fail with EINVAL, and the name lookup returns null.
    host.MakeBlockNode("/dev/block/9:0", 9, 0);
    const struct {
        const char *device;
        std::string out;
        std::string err;
    } cases[] = {
        {"8:0", "sda", ""},
        {"8:1", "sda1", ""},
        {"8:32", "sdc", ""},  // the last component, not what follows the last slash
        {"9:9", "(null)",
         std::string(kPrefix) + "readlink('/dev/block/9:9') returned error: No such file or directory\n"},
        {"9:0", "(null)",
         std::string(kPrefix) + "readlink('/dev/block/9:0') returned error: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        for (int quiet : {0, 1}) {
            auto r = host.Call([&c, quiet] { return PrintOwned(get_dev_name(quiet, c.device)); });
            EXPECT_EQ(r.out, c.out) << c.device << " quiet " << quiet;
            EXPECT_EQ(r.err, quiet ? "" : c.err) << c.device << " quiet " << quiet;
        }
    }
}

TEST(BlkioPerror, PrefixMessageAndRememberedError) {
    FakeHost host;
    auto r = host.Call([] {
        // errno is set before the second call too, so the missing " returned error" text shows
        // that with_error 0 leaves errno out.
        errno = EACCES;
        blkio_perror(0, 1, "stat('%s')", "/x");
        errno = EACCES;
        blkio_perror(0, 0, "%s is not a system block device", "null");
        // Quiet calls print nothing whether with_error is set or not: stderr holds only the first
        // two messages.
        blkio_perror(1, 1, "never %d", 1);
        blkio_perror(1, 0, "never %d", 2);
        return 0;
    });
    EXPECT_EQ(r.err, std::string(kPrefix) + "stat('/x') returned error: Permission denied\n" +
                         kPrefix + "null is not a system block device\n");
}

// --- get_blk_io_devs ---

// Lists the devices on the host: "rc count capacity zeroed" on the first
// line (zeroed: all slots past count are null), then one name a line.
fakehost::Result ListOnHost(FakeHost &host, int quiet) {
    return host.Call([quiet] {
        BlkIoDevList list;
        init_blk_io_devs(&list);
        int rc = get_blk_io_devs(quiet, &list);
        bool zeroed = true;
        // With count 12 and capacity 20 this checks slots 12 to 19; a non-null slot there clears
        // zeroed.
        for (uint64_t i = list.count; i < list.capacity; i++) zeroed = zeroed && !list.items[i];
        printf("%d %llu %llu %d\n", rc, static_cast<unsigned long long>(list.count),
               static_cast<unsigned long long>(list.capacity), zeroed);
        for (uint64_t i = 0; i < list.count; i++) printf("%s\n", list.items[i]);
        // Freeing inside the call lets a leak checker catch names the listing forgot to own or
        // release.
        free_blk_io_devs(&list);
        return 0;
    });
}

// The entries of /dev/block/ in the order the host's directory gives them.
std::vector<std::string> DirectoryOrder(FakeHost &host) {
    auto r = host.Call([] {
        DIR *d = opendir("/dev/block");
        // An unreadable /dev/block gives no output, so the returned list is empty.
        if (!d) return 1;
        while (dirent *e = readdir(d)) printf("%s\n", e->d_name);
        closedir(d);
        return 0;
    });
    std::vector<std::string> names;
    size_t start = 0;
    // Splits the captured output at each newline; every printed entry ends with one, so no entry
    // is lost.
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        names.push_back(r.out.substr(start, nl - start));
    return names;
}

TEST(GetBlkIoDevs, WholeDisksInDirectoryOrderWithoutPartitions) {
    FakeHost host;
    host.Disk("sda", 8, 0);
    host.Disk("sdb", 8, 16);
    host.Partition("sda", "sda1", 8, 1);
    host.Partition("sda", "sda2", 8, 2);
    host.Disk("loop0", 7, 0);
    // sr0 has no queue, and neither partition has one, so only sda, sdb and loop0 should be
    // listed.
    host.Disk("sr0", 11, 0, /*queue=*/false);
    // Hidden entries are never looked at, even with a queue.
    host.Symlink("../sdh", "/dev/block/.8:48");
    // The hidden link's target has a queue, so only the skipping of names starting with a dot
    // keeps it out of the list.
    host.Write("/sys/dev/block/.8:48/queue/scheduler", "none\n");

    const std::map<std::string, std::string> queued = {
        {"8:0", "sda"}, {"8:16", "sdb"}, {"7:0", "loop0"}};
    // rc 0, three names, capacity 10 after one growth, slots past count all null.
    std::string expected = "0 3 10 1\n";
    // The expected order comes from the host's own directory listing, so the test holds whatever
    // order readdir gives.
    for (const std::string &entry : DirectoryOrder(host))
        if (queued.count(entry)) expected += queued.at(entry) + "\n";

    for (int quiet : {0, 1}) {
        auto r = ListOnHost(host, quiet);
        EXPECT_EQ(r.out, expected) << "quiet " << quiet;
        EXPECT_EQ(r.err, "") << "quiet " << quiet;
    }
}

TEST(GetBlkIoDevs, GrowsByTenZeroedSlots) {
    FakeHost host;
    // Twelve disks vda to vdl at 253:0, 253:16, ... 253:176; the eleventh name needs a second
    // growth, so capacity is 20.
    for (unsigned i = 0; i < 12; i++) host.Disk("vd" + std::string(1, char('a' + i)), 253, i * 16);
    auto r = ListOnHost(host, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "0 12 20 1\n");
    EXPECT_EQ(r.err, "");
}

TEST(GetBlkIoDevs, EntryWithoutNameIsSkippedWithDiagnostic) {
    FakeHost host;
    host.Disk("sda", 8, 0);
    host.MakeBlockNode("/dev/block/9:0", 9, 0);  // a node, not a link to one
    // The entry has a queue, so it reaches the name lookup, where readlink on a node fails; the
    // entry is skipped and rc stays 0.
    host.Write("/sys/dev/block/9:0/queue/scheduler", "none\n");
    for (int quiet : {0, 1}) {
        auto r = ListOnHost(host, quiet);
        EXPECT_EQ(r.out, "0 1 10 1\nsda\n") << "quiet " << quiet;
        EXPECT_EQ(r.err, quiet ? ""
                               : std::string(kPrefix) +
                                     "readlink('/dev/block/9:0') returned error: Invalid argument\n")
            << "quiet " << quiet;
    }
}

TEST(GetBlkIoDevs, NoDevBlockIsAnEmptyList) {
    FakeHost host;
    host.Remove("/dev/block");
    for (int quiet : {0, 1}) {
        auto r = ListOnHost(host, quiet);
        // Capacity stays 0: nothing is allocated when /dev/block/ is absent.
        EXPECT_EQ(r.out, "0 0 0 1\n") << "quiet " << quiet;
        EXPECT_EQ(r.err, "") << "quiet " << quiet;
    }
}

TEST(GetBlkIoDevs, UnreadableDevBlockFails) {
    FakeHost host;
    host.Remove("/dev/block");
    // A regular file at /dev/block makes opendir fail with ENOTDIR, which, unlike a missing
    // directory, is a failure with rc -1.
    host.Write("/dev/block", "");
    for (int quiet : {0, 1}) {
        auto r = ListOnHost(host, quiet);
        EXPECT_EQ(r.out, "-1 0 0 1\n") << "quiet " << quiet;
        EXPECT_EQ(r.err, quiet ? ""
                               : std::string(kPrefix) +
                                     "opendir('/dev/block/') returned error: Not a directory\n")
            << "quiet " << quiet;
    }
}

TEST(BlkIoDevList, FreeEmptiesTheList) {
    BlkIoDevList list;
    // Garbage bytes first, so the checks below prove that init sets every field rather than
    // finding zeros already there.
    std::memset(&list, 0x5a, sizeof list);
    init_blk_io_devs(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);

    // Builds a list as get_blk_io_devs leaves it: ten zeroed slots, owned strdup names, count
    // below capacity.
    list.items = static_cast<char **>(calloc(10, sizeof(char *)));
    list.capacity = 10;
    for (const char *n : {"sda", "sdb", "loop0"}) list.items[list.count++] = strdup(n);
    free_blk_io_devs(&list);  // ASan reports anything left behind
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    // After a free the list is empty again, so a second free has nothing to release.
    free_blk_io_devs(&list);  // an empty list can be freed again
}

}  // namespace
