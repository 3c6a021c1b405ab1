// Controller support detection on fake hosts: cgroup v1, v2 and hybrid
// layouts, switching on v2 controllers, and broken kernel tables.
#include "utility/cgroups.h"
#include "utility/cgroups_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"

using fakehost::FakeHost;

namespace {

// Path of the v2 control file on a pure-v2 fake host. The expectations show that each writing open
// leaves only its own text there, so the content afterwards is the last controller written ("+io"
// after "+cpu").
const std::string kSubtree = "/sys/fs/cgroup/cgroup.subtree_control";
// All eight controller names for /proc/cgroups, for cases that write their own mount table instead
// of using the CgroupV1 or CgroupV2 layouts.
const std::vector<std::string> kAllEnabled = {"cpuset", "cpu",     "cpuacct", "blkio",
                                              "memory", "devices", "freezer", "pids"};
// Two mounts of other types placed ahead of the cgroup lines, so the parser always has to skip
// entries that are not cgroup mounts.
const std::string kMountsHead =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";

// Counts the writing opens of one file of the fake host that were closed:
// the cgroup v2 switch must use one open per controller. Opens are watched
// too, only so that the kernel does not merge two back-to-back
// close-after-write events into one.
class WriteCounter {
public:
    // The watch is set up before the call under test, so every open made by check_cg_support is
    // seen. On any failure fd_ is -1 and ok() is false, which the tests assert on.
    explicit WriteCounter(const std::string &real_path)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // IN_NONBLOCK makes the read in Count return -1 on an empty queue instead of blocking,
        // which ends its loop.
        if (fd_ >= 0 && inotify_add_watch(fd_, real_path.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~WriteCounter() {
        if (fd_ >= 0) close(fd_);
    }
    WriteCounter(const WriteCounter &) = delete;
    WriteCounter &operator=(const WriteCounter &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Drains every queued event and adds the close-after-write ones to count_. The total carries
    // over between calls, so a second call returns the running count.
    int Count() {
        // The alignment lets the cast below read inotify_event headers straight out of the buffer.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto *ev = reinterpret_cast<inotify_event *>(buf + off);
                if (ev->mask & IN_CLOSE_WRITE) count_++;
                // Each record is a header followed by len bytes of name. A watch on a single file
                // carries no name, but len is still honoured to find the next record.
                off += sizeof(inotify_event) + ev->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

// check_cg_support() in a fresh process on the host; the set is printed.
fakehost::Result Support(FakeHost &host) {
    // A fresh process per call matters because check_cg_support caches its set in cg_support for
    // the life of the process. The number is printed without a newline so r.out can be compared to
    // std::to_string(expected).
    return host.Call([] {
        printf("%d", check_cg_support());
        return 0;
    });
}

// One host layout. name becomes the test name, expected is the set printed, and err is the exact
// stderr text, "" meaning nothing may be printed.
struct SupportCase {
    const char *name;
    std::function<void(FakeHost &)> setup;
    int expected;
    std::string err;
    // A control file to look at afterwards (empty: none), its content
    // then and how many writing opens it saw.
    std::string control = "";
    std::string control_after = "";
    int writes = 0;
};

// Failure messages then show the case name instead of a byte dump of a struct that holds a
// std::function.
void PrintTo(const SupportCase &c, std::ostream *os) { *os << c.name; }

class SupportSet : public testing::TestWithParam<SupportCase> {};

TEST_P(SupportSet, IsComputedFromTheHost) {
    const SupportCase &c = GetParam();
    FakeHost host;
    c.setup(host);
    std::unique_ptr<WriteCounter> counter;
    // Only a control file that exists before the call can be watched. When there is none, the
    // content is still compared below but the write count is not.
    if (!c.control.empty() && host.Exists(c.control)) {
        // inotify needs the real path of the file behind the fake host, found under
        // host.Scratch().
        counter = std::make_unique<WriteCounter>(host.Scratch() + c.control);
        ASSERT_TRUE(counter->ok());
    }

    auto r = Support(host);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(c.expected));
    EXPECT_EQ(r.err, c.err);
    if (!c.control.empty()) {
        EXPECT_EQ(host.Read(c.control), c.control_after);
        if (counter) {
            EXPECT_EQ(counter->Count(), c.writes);
        }
    }
}

// Every line, the last one included, ends in "\n", as lines of /proc/mounts do.
std::string Lines(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// A v1 host whose cgroup mounts are the given lines.
std::function<void(FakeHost &)> V1With(std::vector<std::string> cgroup_mounts) {
    // The lines are captured by value so the setup stays valid after the vector argument is gone.
    return [cgroup_mounts](FakeHost &h) {
        h.CgroupV1();
        // Only the mount table is replaced; the control files laid out by CgroupV1 stay where they
        // are.
        h.Write("/proc/mounts", kMountsHead + Lines(cgroup_mounts));
    };
}

// cpu and cpuacct mounted together in one hierarchy, the layout under which both bits count on v1.
const std::string kCpuMount = "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0";
const std::string kMemMount = "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,memory 0 0";
const std::string kBlkMount = "cgroup /sys/fs/cgroup/blkio cgroup rw,nosuid,blkio 0 0";

// Header line of /proc/cgroups. The header-only case shows that a table with no record after it
// fails to parse.
const std::string kHeader = "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";

// A v1 host that would give 15, with /proc/cgroups replaced.
std::function<void(FakeHost &)> V1WithProcCgroups(std::string content) {
    // Only the kernel table changes, so the outcome depends on /proc/cgroups alone.
    return [content](FakeHost &h) {
        h.CgroupV1();
        h.Write("/proc/cgroups", content);
    };
}

const std::string kTooLongMount = "/" + std::string(4072, 'm');  // + control file name > 4095

const SupportCase kSupportCases[] = {
    // cgroup v1
    {"V1Host", [](FakeHost &h) { h.CgroupV1(); }, 15, ""},
    {"V1MemoryDisabledInKernelTable",
     [](FakeHost &h) {
         h.CgroupV1();
         // memory is left out of the table, so CG_MEMORY drops even though its mount and control
         // files exist: 1|2|8 = 11.
         h.ProcCgroups({"cpuset", "cpu", "cpuacct", "blkio", "devices"});
     },
     CG_CPU | CG_CPUACCT | CG_BLKIO, ""},
    {"V1ControlFileMissing",
     [](FakeHost &h) {
         h.CgroupV1();
         // A missing v1 control file clears only its own bit: memory goes, and 15 - 4 = 11
         // remains.
         h.Remove("/sys/fs/cgroup/memory/memory.failcnt");
     },
     CG_CPU | CG_CPUACCT | CG_BLKIO, ""},
    {"V1ControlFileNotRegular",
     [](FakeHost &h) {
         h.CgroupV1();
         h.Remove("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device");
         // A directory where the control file belongs counts as missing, so CG_BLKIO drops and 7
         // remains.
         h.Mkdir("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device");
     },
     CG_CPU | CG_CPUACCT | CG_MEMORY, ""},
    {"V1CpuacctFilesMissingKeepCpu",
     [](FakeHost &h) {
         h.CgroupV1();
         // cpu and cpuacct are judged by their own files, so only CG_CPUACCT drops and CG_CPU
         // stays: 1|4|8 = 13.
         h.Remove("/sys/fs/cgroup/cpu,cpuacct/cpuacct.usage");
     },
     CG_CPU | CG_MEMORY | CG_BLKIO, ""},
    {"V1CpuMountedApart",
     V1With({"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0",
             "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0", kMemMount, kBlkMount}),
     CG_MEMORY | CG_BLKIO, ""},
    {"V1CpuApartButHybridV2SuppliesIt",
     [](FakeHost &h) {
         // On v1, cpu mounted without cpuacct gives neither bit. Here the hybrid cgroup2 mount
         // supplies CG_CPU, with CG_CPUACCT along with it, so the result is still 15.
         V1With({"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0", kMemMount, kBlkMount,
                 "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nsdelegate 0 0"})(h);
         // cpu, io and memory are already listed, so the v2 step writes nothing (0 writes).
         h.Write("/sys/fs/cgroup/unified/cgroup.subtree_control", "cpu io memory\n");
     },
     15, "", "/sys/fs/cgroup/unified/cgroup.subtree_control", "cpu io memory\n", 0},
    {"V1OptionListWithEmptyTokens",
     V1With({"cgroup /sys/fs/cgroup/cpu,cpuacct cgroup ,,cpuacct,,cpu, 0 0", kMemMount,
             kBlkMount}),
     15, ""},
    {"V1CpuacctDoesNotMatchCpu",
     V1With({"cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpuacct,cpuset 0 0", kMemMount,
             kBlkMount}),
     CG_MEMORY | CG_BLKIO, ""},
    {"V1OnlyCgroupSourceAndType",
     V1With({kCpuMount, "none /sys/fs/cgroup/memory cgroup rw,memory 0 0",
             "cgroup /sys/fs/cgroup/blkio tmpfs rw,blkio 0 0"}),
     CG_CPU | CG_CPUACCT, ""},

    // cgroup v2
    {"V2AllListedWritesNothing", [](FakeHost &h) { h.CgroupV2("cpu io memory\n"); }, 15, "",
     kSubtree, "cpu io memory\n", 0},
    {"V2OnlyMemoryListedSwitchesOnCpuAndIoSeparately",
     [](FakeHost &h) { h.CgroupV2("memory\n"); }, 15, "", kSubtree, "+io", 2},
    {"V2NothingListed", [](FakeHost &h) { h.CgroupV2(""); }, 15, "", kSubtree, "+io", 3},
    {"V2MountWithoutIoWritesOnlyWhatItOffers",
     [](FakeHost &h) {
         h.CgroupV2("memory\n");
         // The mount offers no io, so only "+cpu" is written (one open) and CG_BLKIO stays clear:
         // 1|2|4 = 7.
         h.Write("/sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n");
     },
     CG_CPU | CG_CPUACCT | CG_MEMORY, "", kSubtree, "+cpu", 1},
    {"HybridMountOffersNothingWritesNothing",
     [](FakeHost &h) {
         V1With({kCpuMount, kMemMount, kBlkMount,
                 "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nsdelegate 0 0"})(h);
         h.Write("/sys/fs/cgroup/unified/cgroup.controllers", "");
         // A cgroup2 mount that offers nothing gets no write, and the v1 mounts alone give 15.
         h.Write("/sys/fs/cgroup/unified/cgroup.subtree_control", "");
     },
     15, "", "/sys/fs/cgroup/unified/cgroup.subtree_control", "", 0},
    {"V2KernelTableLacksBlkio",
     [](FakeHost &h) {
         h.CgroupV2("cpu io memory\n");
         // blkio is absent from the kernel table, so CG_BLKIO is dropped even though the v2 mount
         // lists io: 7.
         h.ProcCgroups({"cpu", "cpuacct", "memory"});
     },
     CG_CPU | CG_CPUACCT | CG_MEMORY, "", kSubtree, "cpu io memory\n", 0},
    {"V2MountListedTwiceUsesTheFirst",
     [](FakeHost &h) {
         h.ProcCgroups(kAllEnabled);
         h.Write("/proc/mounts", kMountsHead +
                                     "cgroup2 /sys/fs/cgroup/first cgroup2 rw 0 0\n"
                                     "cgroup2 /sys/fs/cgroup/second cgroup2 rw 0 0\n");
         h.Write("/sys/fs/cgroup/first/cgroup.subtree_control", "cpu io memory\n");
         // Only the first cgroup2 mount is used, so the second one's empty control file stays
         // empty and unwritten.
         h.Write("/sys/fs/cgroup/second/cgroup.subtree_control", "");
     },
     15, "", "/sys/fs/cgroup/second/cgroup.subtree_control", "", 0},
    {"V2ControlFileMissing",
     [](FakeHost &h) {
         h.ProcCgroups(kAllEnabled);
         // The cgroup2 mount point has no control file and no v1 cgroup mount is listed, so the
         // set is 0 and only the open failure is printed.
         h.Write("/proc/mounts", kMountsHead + "cgroup2 /sys/fs/cgroup/gone cgroup2 rw 0 0\n");
     },
     0, "Unable to open /sys/fs/cgroup/gone/cgroup.subtree_control: No such file or directory\n"},
    {"V2ControlFileCannotBeWritten",
     [](FakeHost &h) {
         h.CgroupV2("");
         h.Remove(kSubtree);
         // Nothing is listed, so a write is needed. Its open fails on the directory, and the whole
         // set comes out 0.
         h.Mkdir(kSubtree);
     },
     0,
     "Unable to open /sys/fs/cgroup/cgroup.subtree_control for writing: Is a directory\n"},
    {"V2MountPointTooLongKeepsV1",
     [](FakeHost &h) {
         h.CgroupV1();
         // The mount point is "/" plus 4072 bytes, 4073 in all. Adding "/cgroup.subtree_control"
         // (23 bytes) gives 4096, over the limit. The v2 step gives up with a message while v1
         // still gives 15.
         h.Write("/proc/mounts", h.Read("/proc/mounts") + "x " + kTooLongMount + " cgroup2 rw 0 0\n");
     },
     15, "Path to cgroup.subtree_control is too long\n"},

    // broken /proc/cgroups: no controller at all
    {"ProcCgroupsMissing", [](FakeHost &h) { h.CgroupV1(); h.Remove("/proc/cgroups"); }, 0,
     "Open '/proc/cgroups' failed: No such file or directory\n"},
    {"ProcCgroupsEmpty", V1WithProcCgroups(""), 0,
     "Unexpected end of file while reading '/proc/cgroups'\n"},
    {"ProcCgroupsUnreadable", [](FakeHost &h) { h.CgroupV1(); h.Mkdir("/proc/cgroups"); }, 0,
     "Read from '/proc/cgroups' failed: Is a directory\n"},
    {"ProcCgroupsHeaderOnly", V1WithProcCgroups(kHeader), 0,
     "Parse '/proc/cgroups' failed (return code -1)\n"},
    {"ProcCgroupsTruncatedRecord", V1WithProcCgroups(kHeader + "cpu\t2\t1\t1\nmemory\t3\t1"), 0,
     "Parse '/proc/cgroups' failed (return code 3)\n"},
    {"ProcCgroupsOddLine",
     V1WithProcCgroups(kHeader + "cpu\t2\t1\t1\nthis is no record\nmemory\t3\t1\t1\n"), 0,
     "Parse '/proc/cgroups' failed (return code 1)\n"},
    {"ProcCgroupsNamesCompareWhole",
     V1WithProcCgroups(kHeader + "cpux\t2\t1\t1\ncpuacct\t3\t1\t1\nmem\t4\t1\t1\nblkio\t5\t1\t1\n"),
     CG_CPUACCT | CG_BLKIO, ""},
    {"ProcCgroupsWithoutFinalNewline",
     V1WithProcCgroups(kHeader + "cpu\t2\t1\t1\ncpuacct\t3\t1\t1\nmemory\t4\t1\t1\nblkio\t5\t1\t1"),
     15, ""},

    // broken /proc/mounts
    {"ProcMountsMissing", [](FakeHost &h) { h.CgroupV1(); h.Remove("/proc/mounts"); }, 0,
     "Open '/proc/mounts' failed: No such file or directory\n"
     "Unable to open '/proc/mounts': No such file or directory\n"},
    {"ProcMountsEmpty", [](FakeHost &h) { h.CgroupV1(); h.Write("/proc/mounts", ""); }, 0,
     "Parse '/proc/mounts' failed (return code -1)\n"},
    {"ProcMountsOddLineDropsV1",
     [](FakeHost &h) {
         h.CgroupV1();
         // A line that is no mount record, placed first, makes the parse fail before any cgroup
         // line is seen, so v1 contributes nothing and the set is 0.
         h.Write("/proc/mounts", "garbage\n" + h.Read("/proc/mounts"));
     },
     0, "Parse '/proc/mounts' failed (return code 4)\n"},
    {"ProcMountsTruncatedRecordKeepsV2",
     [](FakeHost &h) {
         h.CgroupV2("cpu io memory\n");
         // The broken record comes after the cgroup2 line, so the v2 mount is still found and
         // gives 15 next to the parse error.
         h.Write("/proc/mounts", h.Read("/proc/mounts") + "cgroup /sys/fs/cgroup/x cgroup rw");
     },
     15, "Parse '/proc/mounts' failed (return code 4)\n", kSubtree, "cpu io memory\n", 0},
};

// gtest requires each generated name to be unique and made only of letters, digits and
// underscores, which the case names keep.
INSTANTIATE_TEST_SUITE_P(Hosts, SupportSet, testing::ValuesIn(kSupportCases),
                         [](const testing::TestParamInfo<SupportCase> &i) {
                             return std::string(i.param.name);
                         });

// A refusal of the kernel that only shows when the stream is flushed at
// close: here a file size limit of 3 bytes lets "+io" through and stops
// "+cpu" when fclose writes its last byte.
TEST(CgroupSupport, ControllerRefusedAtCloseStaysClear) {
    FakeHost host;
    host.CgroupV2("memory\n");
    WriteCounter counter(host.Scratch() + kSubtree);
    ASSERT_TRUE(counter.ok());

    auto r = host.Call([] {
        // stderr is a file of the fake host: keep the limit off it.
        int pipefd[2];
        // A status other than 0 marks a pipe failure, so the status check below fails visibly.
        if (pipe(pipefd) != 0) return 100;
        int saved = dup(2);
        // The old stderr is saved so it can be put back before the captured text is copied out.
        dup2(pipefd[1], 2);
        // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG ("File too
        // large") instead of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        // "+io" is exactly 3 bytes and fits. "+cpu" is 4 bytes, so its last byte is refused when
        // fclose flushes it.
        small.rlim_cur = 3;
        setrlimit(RLIMIT_FSIZE, &small);

        int set = check_cg_support();

        setrlimit(RLIMIT_FSIZE, &old);
        // The limit and stderr are restored before the captured messages are copied to the real
        // stderr, where r.err collects them.
        dup2(saved, 2);
        // Once the write end is closed and fd 2 is back on the saved descriptor, the pipe has no
        // writer left, so the read loop ends at end of file.
        close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) fwrite(buf, 1, n, stderr);
        printf("%d", set);
        return 0;
    });

    EXPECT_EQ(r.status, 0);
    // CPU is refused and CPU accounting goes with it, leaving 4|8 = 12.
    EXPECT_EQ(r.out, std::to_string(CG_MEMORY | CG_BLKIO));
    EXPECT_EQ(r.err,
              "Could not enable 'cpu' cgroup v2 controller via "
              "/sys/fs/cgroup/cgroup.subtree_control: File too large\n");
    EXPECT_EQ(host.Read(kSubtree), "+io");
    // Two opens, one per controller, with the refused one counted as well.
    EXPECT_EQ(counter.Count(), 2);
}

// The set is computed once per process, failures included: the second
// call prints nothing and does not touch the host again.
TEST(CgroupSupport, SecondCallIsCachedAndSilent) {
    FakeHost host;
    host.CgroupV2("memory\n");
    // With /proc/cgroups gone the set is 0, yet the v2 step still writes. The case checks that a
    // failed result is cached as well.
    host.Remove("/proc/cgroups");
    WriteCounter counter(host.Scratch() + kSubtree);
    ASSERT_TRUE(counter.ok());

    auto r = host.Call([] {
        // -1 shows that nothing in this fresh process has computed the set yet.
        int before = cg_support;
        int first = check_cg_support();
        // The separator shows that the second call prints nothing after it.
        fputs("--\n", stderr);
        int second = check_cg_support();
        printf("%d %d %d %d", before, first, second, cg_support);
        return 0;
    });

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-1 0 0 0");
    EXPECT_EQ(r.err, "Open '/proc/cgroups' failed: No such file or directory\n--\n");
    EXPECT_EQ(counter.Count(), 2);  // +cpu and +io, by the first call only
}

// The v2 step on its own: "cpu" listed, "memory" and "io" switched on, and
// CPU accounting comes with "cpu" although v2 has no such controller.
TEST(CgroupSupport, CgroupV2StepAddsCpuacctToCpu) {
    FakeHost host;
    host.CgroupV2("cpu\n");
    host.Remove("/proc/cgroups");  // the v2 step does not depend on it
    // The set becomes the exit status, and 15 fits in the 0..255 range of a status.
    auto r = host.Call([] { return check_cg2_mounted_and_enabled(); });
    // 1|2|4|8: CPU and CPU accounting from the listed "cpu", plus memory and I/O that were
    // switched on.
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.err, "");
}

TEST(FindMountOption, MatchesWholeTokensOnly) {
    const struct {
        const char *options;
        const char *name;
        int expected;
    } cases[] = {
        {"rw,nosuid,cpu,cpuacct", "cpu", 1},
        {"rw,nosuid,cpu,cpuacct", "cpuacct", 1},
        {",,cpuacct,,cpu,", "cpu", 1},
        {",,cpuacct,,cpu,", "cpuacct", 1},
        {"rw,cpuacct", "cpu", 0},
        {"rw,cpu", "cpuacct", 0},
        {"memory", "memory", 1},
        {"rw,memoryx", "memory", 0},
        {"", "cpu", 0},
        {",,,", "cpu", 0},
        {"cpu", "", 0},
    };
    // An empty name matches nothing, because empty tokens are skipped. The streamed text names the
    // failing case.
    for (const auto &c : cases)
        EXPECT_EQ(find_mount_option(c.options, c.name), c.expected)
            << "options \"" << c.options << "\" name \"" << c.name << "\"";
}

}  // namespace
