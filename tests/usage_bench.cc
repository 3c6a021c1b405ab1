// How long --usage takes for 1000 hosting users, on a fake cgroup v2 host
// and a fake cgroup v1 host whose slices hold the files the kernel gives
// (each with a session scope below it, as a user with a running worker
// has). Not a test: run by scripts/bench-usage, figures in docs/usage.md.
//   usage_bench [USERS] [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fakehost.h"
#include "tests/support/json_check.h"

using fakehost::FakeHost;

namespace {

// Writes /etc/passwd with users site0, site1 and so on, where user i has uid 10000+i and primary
// gid 1001. It gives each user a slice filled with fixed counters. For example, i=0 gives
// "site0:x:10000:1001::/srv:/bin/sh" and the slice /user.slice/user-10000.slice.
void Slices(FakeHost &host, bool v2, int users) {
    std::string passwd = "root:x:0:0::/root:/bin/sh\n";
    for (int i = 0; i < users; i++) {
        const unsigned uid = 10000 + i;
        passwd += "site" + std::to_string(i) + ":x:" + std::to_string(uid) + ":1001::/srv:/bin/sh\n";
        const std::string rel = "/user.slice/user-" + std::to_string(uid) + ".slice";
        if (v2) {
            const std::string d = "/sys/fs/cgroup" + rel;
            host.Write(d + "/cpu.stat", "usage_usec 1500\nuser_usec 1000\nsystem_usec 500\n"
                                        "nr_periods 10\nnr_throttled 3\nthrottled_usec 250\n");
            host.Write(d + "/memory.current", "4096\n");
            host.Write(d + "/memory.peak", "8192\n");
            host.Write(d + "/memory.events", "low 0\nhigh 4\nmax 2\noom 1\noom_kill 1\n");
            host.Write(d + "/pids.current", "5\n");
            host.Write(d + "/pids.events", "max 1\n");
            host.Write(d + "/io.stat", "8:0 rbytes=100 wbytes=20 rios=1 wios=2 dbytes=0 dios=0\n");
            host.Write(d + "/session-1.scope/pids.events", "max 0\n");
        } else {
            // Under v1 the session scope exists only in the systemd hierarchy, made by an empty
            // cgroup.procs; the pids hierarchy gets its own scope file further down.
            host.Write("/sys/fs/cgroup/systemd" + rel + "/session-1.scope/cgroup.procs", "");
            host.Write("/sys/fs/cgroup/cpu,cpuacct" + rel + "/cpuacct.usage", "123456789\n");
            host.Write("/sys/fs/cgroup/cpu,cpuacct" + rel + "/cpu.stat",
                       "nr_periods 9\nnr_throttled 4\nthrottled_time 5000\n");
            const std::string m = "/sys/fs/cgroup/memory" + rel;
            host.Write(m + "/memory.usage_in_bytes", "4096\n");
            host.Write(m + "/memory.max_usage_in_bytes", "9000\n");
            host.Write(m + "/memory.failcnt", "6\n");
            host.Write(m + "/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
            host.Write("/sys/fs/cgroup/pids" + rel + "/pids.current", "3\n");
            host.Write("/sys/fs/cgroup/pids" + rel + "/pids.events", "max 0\n");
            host.Write("/sys/fs/cgroup/pids" + rel + "/session-1.scope/pids.events", "max 3\n");
            host.Write("/sys/fs/cgroup/blkio" + rel + "/blkio.throttle.io_service_bytes_recursive",
                       "8:0 Read 4096\n8:0 Write 512\nTotal 4608\n");
        }
    }
    host.Write("/etc/passwd", passwd);
    // vrmcln gets gid 1001, the primary group written for every site user above.
    host.Group("vrmcln", 1001);
}

}  // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for non-numeric text. With zero runs, seq prints nothing, so no timings come
    // back and the program fails below.
    const int users = argc > 1 ? atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? atoi(argv[2]) : 20;
    for (bool v2 : {true, false}) {
        FakeHost host;
        if (v2)
            host.CgroupV2("cpu io memory pids");
        else
            host.CgroupV1();
        Slices(host, v2, users);
        auto once = host.Run({"--usage"});
        // One untimed run first: it must succeed and print valid JSON, and its size is what gets
        // reported as output bytes.
        if (once.status != 0 || !jsoncheck::JsonError(once.out).empty()) {
            fprintf(stderr, "--usage failed (%d): %s\n", once.status, once.err.c_str());
            return 1;
        }
        // Timed inside the host, so that only lumivor's own run counts.
        const std::string loop = "for i in $(seq " + std::to_string(runs) +
                                 "); do s=$(date +%s%N); \"$0\" --usage >/dev/null; "
                                 "e=$(date +%s%N); echo $(((e - s) / 1000)); done";
        // Under sh -c, the first argument after the script becomes $0, so the loop runs
        // LUMIVOR_BIN. Each line it prints is one run's nanoseconds divided by 1000, that is,
        // microseconds.
        auto r = host.Exec({"/bin/sh", "-c", loop, LUMIVOR_BIN});
        std::vector<long> usec;
        std::istringstream in(r.out);
        for (long v; in >> v;) usec.push_back(v);
        if (usec.empty()) {
            fprintf(stderr, "no timings: %s\n", r.err.c_str());
            return 1;
        }
        // After sorting, the median is the element at size/2; with 20 runs that is index 10, the
        // upper of the two middle values.
        std::sort(usec.begin(), usec.end());
        printf("cgroup %s, %d users, %zu runs: median %.1f ms, best %.1f ms, worst %.1f ms, "
               "output %zu bytes\n",
               v2 ? "v2" : "v1", users, usec.size(), usec[usec.size() / 2] / 1000.0,
               usec.front() / 1000.0, usec.back() / 1000.0, once.out.size());
    }
    return 0;
}
