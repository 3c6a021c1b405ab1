#include "utility/cgroups.h"
#include "utility/cgroups_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/cleanup.h"
#include "utility/systemctl.h"

int cg_support = -1;

namespace {

const char proc_cgroups[] = "/proc/cgroups";
const char proc_mounts[] = "/proc/mounts";

// Bit of a controller as named in /proc/cgroups and in v1 mount options.
int cg1_bit(const char *name) {
    if (strcmp(name, "cpu") == 0) return CG_CPU;
    if (strcmp(name, "cpuacct") == 0) return CG_CPUACCT;
    if (strcmp(name, "memory") == 0) return CG_MEMORY;
    if (strcmp(name, "blkio") == 0) return CG_BLKIO;
    return 0;
}

// Controllers whose v1 hierarchy is mounted at the place whose control
// files check_cg1_files() looks at; a hierarchy mounted anywhere else (cpu
// and cpuacct apart, say) does not count.
int check_cg1_mounted() {
    File f(fopen(proc_mounts, "re"));
    if (!f) {
        fprintf(stderr, "Open '%s' failed: %s\n", proc_mounts, strerror(errno));
        return 0;
    }
    int found = 0;
    while (!feof(f.get())) {
        char *source_raw = nullptr, *point_raw = nullptr, *type_raw = nullptr,
             *options_raw = nullptr;
        int freq = 0, passno = 0;
        int n = fscanf(f.get(), "%ms %ms %ms %ms %d %d\n", &source_raw, &point_raw, &type_raw,
                       &options_raw, &freq, &passno);
        CString source(source_raw), point(point_raw), type(type_raw), options(options_raw);
        if (n != 6) {
            fprintf(stderr, "Parse '%s' failed (return code %d)\n", proc_mounts, n);
            return 0;
        }
        if (strcmp(source.get(), "cgroup") != 0 || strcmp(type.get(), "cgroup") != 0) continue;
        const char *mp = point.get();
        const char *opts = options.get();
        if (strcmp(mp, "/sys/fs/cgroup/cpu,cpuacct") == 0) {
            if (find_mount_option(opts, "cpu") && find_mount_option(opts, "cpuacct"))
                found |= CG_CPU | CG_CPUACCT;
        } else if (strcmp(mp, "/sys/fs/cgroup/memory") == 0) {
            if (find_mount_option(opts, "memory")) found |= CG_MEMORY;
        } else if (strcmp(mp, "/sys/fs/cgroup/blkio") == 0) {
            if (find_mount_option(opts, "blkio")) found |= CG_BLKIO;
        }
    }
    return found;
}

bool is_regular_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Controllers whose v1 control files, the ones systemd writes for the
// properties we set, are all present.
int check_cg1_files() {
    static const struct {
        int bit;
        const char *files[3];
    } groups[] = {
        {CG_CPU,
         {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us",
          "/sys/fs/cgroup/cpu,cpuacct/cpu.stat"}},
        {CG_CPUACCT,
         {"/sys/fs/cgroup/cpu,cpuacct/cpuacct.stat", "/sys/fs/cgroup/cpu,cpuacct/cpuacct.usage",
          nullptr}},
        {CG_MEMORY,
         {"/sys/fs/cgroup/memory/memory.limit_in_bytes",
          "/sys/fs/cgroup/memory/memory.usage_in_bytes", "/sys/fs/cgroup/memory/memory.failcnt"}},
        {CG_BLKIO,
         {"/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device",
          "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device",
          "/sys/fs/cgroup/blkio/blkio.throttle.io_service_bytes"}},
    };
    int found = 0;
    for (const auto &g : groups) {
        bool all = true;
        for (const char *file : g.files) {
            if (!file) break;
            if (!is_regular_file(file)) {
                all = false;
                break;
            }
        }
        if (all) found |= g.bit;
    }
    return found;
}

}  // namespace

int find_mount_option(const char *options, const char *name) {
    CString copy(strdup(options));
    if (!copy) return 0;
    char *save = nullptr;
    for (char *tok = strtok_r(copy.get(), ",", &save); tok; tok = strtok_r(nullptr, ",", &save))
        if (strcmp(tok, name) == 0) return 1;
    return 0;
}

int check_cg_enabled() {
    File f(fopen(proc_cgroups, "re"));
    if (!f) {
        fprintf(stderr, "Open '%s' failed: %s\n", proc_cgroups, strerror(errno));
        return 0;
    }
    // The first line is the column header.
    char header[1024];
    if (!fgets(header, sizeof header, f.get())) {
        if (feof(f.get()))
            fprintf(stderr, "Unexpected end of file while reading '%s'\n", proc_cgroups);
        else
            fprintf(stderr, "Read from '%s' failed: %s\n", proc_cgroups, strerror(errno));
        return 0;
    }
    int enabled = 0;
    while (!feof(f.get())) {
        char *name_raw = nullptr;
        int hierarchy = 0, groups = 0, on = 0;
        int n = fscanf(f.get(), "%ms\t%d\t%d\t%d\n", &name_raw, &hierarchy, &groups, &on);
        CString name(name_raw);
        if (n != 4) {
            // A table we cannot read whole is not trusted at all.
            fprintf(stderr, "Parse '%s' failed (return code %d)\n", proc_cgroups, n);
            return 0;
        }
        if (on) enabled |= cg1_bit(name.get());
    }
    return enabled;
}

namespace {

// The v2 controllers behind the support set's bits.
struct V2Controller {
    const char *name;
    int bit;
};
constexpr V2Controller controllers[] = {{"cpu", CG_CPU}, {"memory", CG_MEMORY}, {"io", CG_BLKIO}};

// The bits of the controllers named in a blank-separated list
// (cgroup.controllers, cgroup.subtree_control).
int controller_bits(FILE *f, const V2Controller (&known)[3]) {
    int bits = 0;
    char *word_raw = nullptr;
    while (fscanf(f, "%ms", &word_raw) == 1) {
        CString word(word_raw);
        word_raw = nullptr;
        for (const auto &c : known)
            if (strcmp(word.get(), c.name) == 0) bits |= c.bit;
    }
    return bits;
}

}  // namespace

int check_cg2_mounted_and_enabled() {
    char mount_point[4096];
    bool mounted = false;
    {
        File f(fopen(proc_mounts, "re"));
        if (!f) {
            fprintf(stderr, "Unable to open '%s': %s\n", proc_mounts, strerror(errno));
            return 0;
        }
        char line[4096];
        char type[8];
        while (fgets(line, sizeof line, f.get())) {
            if (sscanf(line, "%*s %4095s %7s", mount_point, type) != 2) continue;
            if (strcmp(type, "cgroup2") == 0) {
                mounted = true;
                break;
            }
        }
    }
    if (!mounted) return 0;

    char path[4096];
    int len = snprintf(path, sizeof path, "%s/cgroup.subtree_control", mount_point);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        fprintf(stderr, "Path to cgroup.subtree_control is too long\n");
        return 0;
    }

    int found = 0;
    {
        File f(fopen(path, "re"));
        if (!f) {
            fprintf(stderr, "Unable to open %s: %s\n", path, strerror(errno));
            return 0;
        }
        found = controller_bits(f.get(), controllers);
    }

    // Only a controller the mount offers (its cgroup.controllers) and has
    // not switched on for its children yet is written: a run that needs
    // nothing writes nothing, and on a hybrid host, whose v2 mount offers
    // no controller at all, there is nothing to try and nothing to report.
    int offered = 0;
    {
        char offered_path[4096];
        int n = snprintf(offered_path, sizeof offered_path, "%s/cgroup.controllers",
                         mount_point);
        // A mount point too long for the path offers nothing we could name.
        if (n > 0 && static_cast<size_t>(n) < sizeof offered_path) {
            File f(fopen(offered_path, "re"));
            if (f) offered = controller_bits(f.get(), controllers);
        }
    }

    for (const auto &c : controllers) {
        if ((found & c.bit) || !(offered & c.bit)) continue;
        // One open, write and close per controller: the kernel takes the
        // whole text of one write as a single request, and a refused
        // controller would otherwise take the others down with it. The
        // text only reaches the kernel when the stream is flushed, so a
        // refusal may show up only at close.
        FILE *f = fopen(path, "we");
        if (!f) {
            fprintf(stderr, "Unable to open %s for writing: %s\n", path, strerror(errno));
            break;
        }
        bool ok = fprintf(f, "+%s", c.name) > 0;
        int err = errno;
        if (fclose(f) != 0) {
            if (ok) err = errno;
            ok = false;
        }
        if (ok) {
            found |= c.bit;
        } else {
            fprintf(stderr, "Could not enable '%s' cgroup v2 controller via %s: %s\n", c.name,
                    path, strerror(err));
        }
    }

    if (found & CG_CPU) found |= CG_CPUACCT;
    return found;
}

namespace {

int cg_placement = -1;

// The controllers listed in the cgroup.controllers file of the first
// cgroup2 mount, as one blank-framed text (" cpu io memory pids "); empty
// without a cgroup2 mount. A hybrid host's cgroup2 mount lists none: every
// controller is bound to its v1 hierarchy there.
std::string cg2_controllers(FILE *mounts) {
    char line[4096];
    char point[4096];
    char type[16];
    while (fgets(line, sizeof line, mounts)) {
        if (sscanf(line, "%*s %4095s %15s", point, type) != 2) continue;
        if (strcmp(type, "cgroup2") != 0) continue;
        std::string path = std::string(point) + "/cgroup.controllers";
        File f(fopen(path.c_str(), "re"));
        if (!f) return "";
        std::string words = " ";
        char word[64];
        while (fscanf(f.get(), "%63s", word) == 1) words += std::string(word) + ' ';
        return words;
    }
    return "";
}

// A v1 hierarchy of the pids controller mounted where systemd looks for it.
bool cg1_pids_mounted(FILE *mounts) {
    char line[4096];
    char point[4096];
    char type[16];
    char options[1024];
    while (fgets(line, sizeof line, mounts)) {
        if (sscanf(line, "%*s %4095s %15s %1023s", point, type, options) != 3) continue;
        if (strcmp(type, "cgroup") == 0 && strcmp(point, "/sys/fs/cgroup/pids") == 0 &&
            find_mount_option(options, "pids"))
            return true;
    }
    return false;
}

}  // namespace

int check_cg_placement() {
    if (cg_placement != -1) return cg_placement;
    int found = 0;
    File mounts(fopen(proc_mounts, "re"));
    if (mounts) {
        const std::string v2 = cg2_controllers(mounts.get());
        if (v2.find(" pids ") != std::string::npos) found |= CG_PLACE_PIDS;
        if (v2.find(" memory ") != std::string::npos) found |= CG_PLACE_MEMORY_HIGH;
        if (v2.find(" io ") != std::string::npos) found |= CG_PLACE_IO_IOPS;
        rewind(mounts.get());
        if (cg1_pids_mounted(mounts.get())) found |= CG_PLACE_PIDS;
    }
    cg_placement = found;
    return cg_placement;
}

int check_cg_support() {
    if (cg_support != -1) return cg_support;
    int enabled = check_cg_enabled();
    int mounted = check_cg1_mounted();
    // Runs whatever the v1 parts found: it is also what switches the v2
    // controllers on.
    int v2 = check_cg2_mounted_and_enabled();
    int files = check_cg1_files();
    cg_support = enabled & ((files & mounted) | v2);
    // /proc/cgroups lists the controllers that cgroup v1 could mount: a
    // kernel without v1 memory accounting leaves "memory" out although the
    // v2 mount has it. systemd 258 and later run on cgroup v2 alone, so on
    // such a host (no v1 hierarchy mounted) the v2 mount is the whole
    // answer; systemd is asked only when the two differ.
    if ((v2 & ~enabled) != 0 && mounted == 0 && systemd_version() >= kModernLimitsSystemd)
        cg_support = v2;
    return cg_support;
}
