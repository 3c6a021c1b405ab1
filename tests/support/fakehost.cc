/*
 * Builds a throwaway copy of a host's view under a fresh /tmp directory and runs programs or
 * functions against it in a private mount namespace. The setup methods write into the scratch
 * directory through HostPath, which maps each path the program will see to its upper overlay layer
 * or its fake /proc or sysfs tree. Spawn forks a child, sends its standard streams to files in the
 * scratch directory, and calls SetupNamespace to mount the overlays, bind the fakes and build
 * /proc before the body runs. The /proc fixtures are copied into the child's tmpfs as each run
 * starts, so /proc edits take effect on the next run. The fake tools append to fakes/calls.log,
 * which AllCalls parses back into argument vectors.
 */
#include "tests/support/fakehost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace fakehost {
namespace {

// Host directories overlaid by the fake host, and the name of their layers
// in the scratch directory.
struct Overlay {
    // Absolute path that SetupNamespace mounts over, and the prefix HostPath matches against.
    const char *target;
    // Names this overlay's upper and work directories under the scratch directory; each overlay
    // needs its own pair, so keys must differ.
    const char *key;
};
// SetupNamespace mounts these in array order, so a nested target listed later is stacked on top;
// HostPath ignores the order and picks the longest matching target.
constexpr Overlay kOverlays[] = {
    {"/dev", "dev"},
    {"/etc", "etc"},
    {"/usr/local", "usr_local"},
    {"/var/lib", "var_lib"},
    // /run before /run/lock: the run lock's directory lives in /run, and
    // the /run/lock overlay is mounted on top of the /run one.
    {"/run", "run"},
    {"/run/lock", "run_lock"},
    {"/usr/lib/systemd/system", "usr_lib_systemd_system"},
    {"/usr/lib64", "usr_lib64"},
};

// Fakes bound over the host's own binaries.
constexpr const char *kBoundTools[] = {"/usr/bin/systemctl", "/usr/bin/systemd-run",
                                       "/usr/bin/systemd-detect-virt"};
// Fakes placed in the /usr/local overlay.
constexpr const char *kPanelTools[] = {"/usr/local/vrm/admin/sbin/register_service",
                                       "/usr/local/vrm/admin/sbin/osdetect"};

// Baseline rows of /proc/cgroups in this order; the position gives the hierarchy number, so cpuset
// is 1 and pids is 12.
constexpr const char *kControllers[] = {"cpuset", "cpu",        "cpuacct", "blkio",
                                        "memory", "devices",    "freezer", "net_cls",
                                        "perf_event", "net_prio", "hugetlb", "pids"};

// Used mainly in the forked child: _exit skips atexit handlers and stdio flushing, hence the
// explicit fflush; status 120 marks a setup failure there.
[[noreturn]] void die(const char *what, const std::string &arg) {
    std::fprintf(stderr, "fakehost: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(120);
}

// The checked call must be the last to set errno, since die reports strerror(errno).
void must(bool ok, const char *what, const std::string &arg) {
    if (!ok) die(what, arg);
}

// A missing or unreadable file yields an empty string, which AllCalls relies on before any fake
// ran and SetupNamespace relies on when nothing under /proc was removed.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matches at a component boundary only: "/run/lock/x" lies under "/run" but "/runner" does not;
// dir must not end in a slash.
bool starts_with_dir(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// Copies the fixture tree below src into dst (files, directories, links).
void copy_tree(const std::string &src, const std::string &dst) {
    // A fixture directory that does not exist copies nothing.
    DIR *d = opendir(src.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // ".hidden" is Remove's list of absent /proc entries, not an entry itself.
        if (name == "." || name == ".." || name == ".hidden") continue;
        std::string s = src + "/" + name, t = dst + "/" + name;
        struct stat st;
        // lstat, so links are recreated as links instead of being followed.
        if (lstat(s.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // An existing directory at t is reused and the copy merges into it.
            mkdir(t.c_str(), st.st_mode & 07777);
            copy_tree(s, t);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(s.c_str(), buf, sizeof buf - 1);
            if (n > 0) {
                buf[n] = '\0';
                must(symlink(buf, t.c_str()) == 0, "symlink", t);
            }
        } else {
            std::string content = slurp(s);
            // Regular files keep their permission bits and overwrite any file already at t.
            int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
            must(fd >= 0, "create", t);
            must(write(fd, content.data(), content.size()) == (ssize_t)content.size(), "write", t);
            close(fd);
        }
    }
    closedir(d);
}

}  // namespace

FakeHost::FakeHost() {
    char tmpl[] = "/tmp/lumivor-fakehost-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch_ = tmpl;
    // "run" receives the captured output of Spawn; "realproc" is the mount point for the real
    // procfs.
    for (const char *d : {"proc/1", "realproc", "sys/fs/cgroup", "sys/dev/block", "sys/devices",
                          "fakes/bin", "fakes/rules", "run"})
        fs::create_directories(scratch_ + "/" + d);
    for (const Overlay &o : kOverlays) {
        fs::create_directories(scratch_ + "/up/" + o.key);
        fs::create_directories(scratch_ + "/work/" + o.key);
    }
    // /dev/block of the fake host shows only the devices the test makes.
    Mkdir("/dev/block");
    // The trusted.overlay.opaque attribute makes overlayfs hide every entry of the real
    // /dev/block, so only devices made by Disk and Partition appear.
    setxattr(HostPath("/dev/block").c_str(), "trusted.overlay.opaque", "y", 1, 0);

    // Controllers the kernel has, none of them mounted: nothing is usable.
    ProcCgroups({"cpuset", "cpu", "cpuacct", "blkio", "memory", "devices", "freezer", "pids"});
    Write("/proc/mounts",
          "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
          "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n");
    Write("/proc/1/comm", "systemd\n");
    // Explicit length 30 keeps the embedded NULs: 20 characters plus NUL, then "--system" plus
    // NUL.
    Write("/proc/1/cmdline", std::string("/lib/systemd/systemd\0--system\0", 30));

    // root comes first; User and Group append and rewrite the whole file from these vectors.
    passwd_ = {"root:x:0:0:root:/root:/bin/bash"};
    group_ = {"root:x:0:"};
    User("nobody", 65534, 65534);
    Group("nogroup", 65534);
    Mkdir("/var/lib/qarno");
    Mkdir("/var/lib/qarno/lumivor");
    Mkdir("/run/lock/files");

    // Copies rather than links, since the fake takes its tool name from its executable's file
    // name; SetupNamespace binds these over the /usr/bin paths.
    for (const char *t : kBoundTools) {
        std::string dst = scratch_ + "/fakes/bin/" + fs::path(t).filename().string();
        fs::copy_file(LUMIVOR_FAKE_TOOL, dst, fs::copy_options::overwrite_existing);
    }
    // These live in the /usr/local overlay's upper layer, so they appear at their real paths with
    // no bind mount.
    for (const char *t : kPanelTools) {
        Mkdir(fs::path(t).parent_path().string());
        fs::copy_file(LUMIVOR_FAKE_TOOL, HostPath(t), fs::copy_options::overwrite_existing);
    }
}

// The error code keeps a failed removal from throwing out of the destructor.
FakeHost::~FakeHost() {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

// Maps a host path to where it is stored: "/proc/1/comm" becomes scratch/proc/1/comm, and
// "/run/lock/files/x" matches both /run and /run/lock, the longer wins, giving
// scratch/up/run_lock/files/x. Any other path aborts.
std::string FakeHost::HostPath(const std::string &path) const {
    if (starts_with_dir(path, "/proc")) return scratch_ + path;
    if (starts_with_dir(path, "/sys/fs/cgroup") || starts_with_dir(path, "/sys/dev/block") ||
        starts_with_dir(path, "/sys/devices"))
        return scratch_ + path;
    // The innermost overlay that holds the path: /run/lock before /run.
    const Overlay *best = nullptr;
    for (const Overlay &o : kOverlays)
        if (starts_with_dir(path, o.target) &&
            (!best || std::strlen(o.target) > std::strlen(best->target)))
            best = &o;
    if (best) return scratch_ + "/up/" + best->key + path.substr(std::strlen(best->target));
    std::fprintf(stderr, "fakehost: %s is not part of the fake host\n", path.c_str());
    std::abort();
}

// Writes land in the upper layer, so they shadow the real file inside the namespace only.
void FakeHost::Write(const std::string &path, const std::string &content, mode_t mode) {
    std::string p = HostPath(path);
    fs::create_directories(fs::path(p).parent_path());
    std::error_code ec;
    // Without the removal, a symlink at p would be followed and a whiteout device would be opened
    // instead of replaced.
    fs::remove(p, ec);  // replaces a whiteout or an older file
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size()) {
        std::perror(p.c_str());
        std::abort();
    }
    // Applies mode exactly, since the mode given to open is reduced by the umask.
    fchmod(fd, mode);
    close(fd);
}

void FakeHost::Mkdir(const std::string &path, mode_t mode) {
    std::string p = HostPath(path);
    struct stat st;
    // A whiteout or file left at the path would make create_directories fail, so it is unlinked
    // first.
    if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(p.c_str());
    fs::create_directories(p);
    // chmod, since create_directories applies the umask.
    chmod(p.c_str(), mode);
}

void FakeHost::Chown(const std::string &path, uid_t uid, gid_t gid) {
    // lchown acts on a link itself, never on its target.
    if (lchown(HostPath(path).c_str(), uid, gid) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

void FakeHost::Symlink(const std::string &target, const std::string &path) {
    std::string p = HostPath(path);
    fs::create_directories(fs::path(p).parent_path());
    std::error_code ec;
    fs::remove(p, ec);
    if (symlink(target.c_str(), p.c_str()) != 0) {
        std::perror(p.c_str());
        std::abort();
    }
}

void FakeHost::MakeBlockNode(const std::string &path, unsigned major, unsigned minor) {
    std::string p = HostPath(path);
    fs::create_directories(fs::path(p).parent_path());
    std::error_code ec;
    fs::remove(p, ec);
    if (mknod(p.c_str(), S_IFBLK | 0660, makedev(major, minor)) != 0) {
        std::perror(p.c_str());
        std::abort();
    }
}

// Deletes what the test made under its storage path, then marks the path absent for the host view
// where needed.
void FakeHost::Remove(const std::string &path) {
    std::string p = HostPath(path);
    std::error_code ec;
    fs::remove_all(p, ec);
    // Example: Remove("/proc/1") deletes scratch/proc/1 and lists "1", so SetupNamespace makes no
    // link to the real /proc/1; a nested path is only deleted.
    if (starts_with_dir(path, "/proc")) {
        // Entries of the fake /proc that the test does not give link to the
        // real ones; a removed top-level entry is listed so it stays absent.
        std::string rel = path.substr(std::strlen("/proc/"));
        if (rel.find('/') == std::string::npos) {
            std::ofstream(scratch_ + "/proc/.hidden", std::ios::app) << rel << "\n";
        }
        return;
    }
    // The sysfs bind mounts show only scratch content, so deleting is enough.
    if (starts_with_dir(path, "/sys")) return;
    // Overlay whiteout: hides the path of the underlying machine.
    fs::create_directories(fs::path(p).parent_path());
    // A character device 0:0 in the upper layer is overlayfs's whiteout marker and hides the lower
    // file.
    if (mknod(p.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
        std::perror(p.c_str());
        std::abort();
    }
}

// Example: enabled {"cpu", "rdma"} gives the twelve baseline rows with only cpu at 1, plus a row
// "rdma 13 1 1"; num_cgroups is always 1.
void FakeHost::ProcCgroups(const std::vector<std::string> &enabled) {
    std::string text = "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";
    std::vector<std::string> names(std::begin(kControllers), std::end(kControllers));
    for (const std::string &e : enabled)
        if (std::find(names.begin(), names.end(), e) == names.end()) names.push_back(e);
    int hierarchy = 1;
    for (const std::string &n : names) {
        bool on = std::find(enabled.begin(), enabled.end(), n) != enabled.end();
        text += n + "\t" + std::to_string(hierarchy++) + "\t1\t" + (on ? "1" : "0") + "\n";
    }
    Write("/proc/cgroups", text);
}

// The control files go to scratch/sys/fs/cgroup, which SetupNamespace binds over /sys/fs/cgroup;
// the "cpu,cpuacct" directory name carries its comma.
void FakeHost::CgroupV1() {
    ProcCgroups({"cpuset", "cpu", "cpuacct", "blkio", "memory", "devices", "freezer", "pids"});
    Write("/proc/mounts",
          "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
          "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
          "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
          "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,xattr,name=systemd 0 0\n"
          "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n"
          "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n"
          "cgroup /sys/fs/cgroup/blkio cgroup rw,nosuid,nodev,noexec,relatime,blkio 0 0\n"
          "cgroup /sys/fs/cgroup/pids cgroup rw,nosuid,nodev,noexec,relatime,pids 0 0\n");
    for (const char *f :
         {"cpu,cpuacct/cpu.cfs_quota_us", "cpu,cpuacct/cpu.cfs_period_us", "cpu,cpuacct/cpu.stat",
          "cpu,cpuacct/cpuacct.stat", "cpu,cpuacct/cpuacct.usage", "memory/memory.limit_in_bytes",
          "memory/memory.usage_in_bytes", "memory/memory.failcnt",
          "blkio/blkio.throttle.read_bps_device", "blkio/blkio.throttle.write_bps_device",
          "blkio/blkio.throttle.io_service_bytes"})
        Write(std::string("/sys/fs/cgroup/") + f, "");
}

// cgroup.controllers is fixed; subtree_control is written verbatim, without an added newline.
void FakeHost::CgroupV2(const std::string &subtree_control) {
    ProcCgroups({"cpuset", "cpu", "cpuacct", "blkio", "memory", "devices", "freezer", "pids"});
    Write("/proc/mounts",
          "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
          "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
          "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n");
    Write("/sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    Write("/sys/fs/cgroup/cgroup.subtree_control", subtree_control);
}

// Example: Disk("sda", 8, 0) writes "8:0\n" to .../block/sda/dev, links /sys/dev/block/8:0 and
// /dev/block/8:0 to it, and makes a block node /dev/sda with 8:0.
void FakeHost::Disk(const std::string &name, unsigned major, unsigned minor, bool queue) {
    // As in a real sysfs: /sys/dev/block/MAJ:MIN links to the device's
    // directory, partitions are subdirectories of their disk.
    const std::string num = std::to_string(major) + ":" + std::to_string(minor);
    const std::string dev = "/sys/devices/virtual/block/" + name;
    Write(dev + "/dev", num + "\n");
    if (queue) Write(dev + "/queue/scheduler", "[mq-deadline] none\n");
    // The target is the absolute scratch path, since /sys/devices is not mounted in the namespace
    // while /tmp stays reachable.
    Symlink(HostPath(dev), "/sys/dev/block/" + num);
    // Relative target, so it resolves to /dev/NAME inside the namespace.
    Symlink("../" + name, "/dev/block/" + num);
    MakeBlockNode("/dev/" + name, major, minor);
}

void FakeHost::Partition(const std::string &disk, const std::string &name, unsigned major,
                         unsigned minor) {
    const std::string num = std::to_string(major) + ":" + std::to_string(minor);
    // Nested inside the disk's directory, as sysfs places partitions, so the disk must be made
    // first.
    const std::string dev = "/sys/devices/virtual/block/" + disk + "/" + name;
    Write(dev + "/dev", num + "\n");
    Write(dev + "/partition", "1\n");
    Symlink(HostPath(dev), "/sys/dev/block/" + num);
    Symlink("../" + name, "/dev/block/" + num);
    MakeBlockNode("/dev/" + name, major, minor);
}

// No duplicate check: calling twice with one name adds a second line.
void FakeHost::User(const std::string &name, uid_t uid, gid_t gid) {
    passwd_.push_back(name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" +
                      name + ":/bin/sh");
    std::string text;
    for (const std::string &l : passwd_) text += l + "\n";
    Write("/etc/passwd", text);
}

void FakeHost::Group(const std::string &name, gid_t gid) {
    group_.push_back(name + ":x:" + std::to_string(gid) + ":");
    std::string text;
    for (const std::string &l : group_) text += l + "\n";
    Write("/etc/group", text);
}

// An empty file with mode 0400; only its existence carries meaning.
void FakeHost::Enable() { Write("/var/lib/qarno/lumivor/lumivor-enable", "", 0400); }

// Splits st_dev of the scratch directory into major and minor, for example "8:1".
std::string FakeHost::ScratchDevice() const {
    struct stat st;
    stat(scratch_.c_str(), &st);
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

void FakeHost::Rule(const std::string &tool, const std::string &args_glob, int status,
                    const std::string &out, const std::string &err, bool once) {
    char name[16];
    // Zero-padded numbers keep the fake's lexical sort equal to creation order, so the rule added
    // first wins.
    std::snprintf(name, sizeof name, "%04d", rule_count_++);
    const std::string d = scratch_ + "/fakes/rules/" + name + "/";
    fs::create_directories(d);
    std::ofstream(d + "tool") << tool;
    std::ofstream(d + "glob") << args_glob;
    // Written as decimal text; the fake reads it back with atoi as its exit status.
    std::ofstream(d + "status") << status;
    std::ofstream(d + "out", std::ios::binary) << out;
    std::ofstream(d + "err", std::ios::binary) << err;
    // An empty marker; the first fake call that creates "used" beside it claims the rule.
    if (once) std::ofstream(d + "once") << "";
}

void FakeHost::SystemdVersion(int version) {
    const std::string v = std::to_string(version);
    // The glob "--version" matches only when that is the sole argument; version 258 answers
    // "systemd 258 (258.1-1)".
    Rule("systemctl", "--version", 0,
         "systemd " + v + " (" + v + ".1-1)\n+PAM +AUDIT +SELINUX +APPARMOR +IMA +SMACK +SECCOMP\n");
}

namespace {

bool is_version_query(const Argv &argv) {
    // Element 0 must be exactly "/bin/systemctl", so a call made as /usr/bin/systemctl --version
    // counts as an ordinary call.
    return argv.size() == 2 && argv[0] == "/bin/systemctl" && argv[1] == "--version";
}

}  // namespace

std::vector<Argv> FakeHost::Calls() const {
    std::vector<Argv> calls = AllCalls();
    calls.erase(std::remove_if(calls.begin(), calls.end(), is_version_query), calls.end());
    return calls;
}

int FakeHost::VersionQueries() const {
    std::vector<Argv> calls = AllCalls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), is_version_query));
}

// Each line holds the tool name, 0x1e, then the arguments split by 0x1f: "systemctl", 0x1e,
// "/bin/systemctl", 0x1f, "start" gives {"/bin/systemctl", "start"}. A missing log gives no calls.
std::vector<Argv> FakeHost::AllCalls() const {
    std::vector<Argv> calls;
    std::istringstream in(slurp(scratch_ + "/fakes/calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        size_t sep = line.find('\x1e');
        std::string args = sep == std::string::npos ? line : line.substr(sep + 1);
        Argv argv;
        size_t start = 0;
        for (;;) {
            size_t end = args.find('\x1f', start);
            argv.push_back(args.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        calls.push_back(argv);
    }
    return calls;
}

// The fake recreates the log with O_CREAT on its next call.
void FakeHost::ClearCalls() { unlink((scratch_ + "/fakes/calls.log").c_str()); }

void FakeHost::SetupNamespace() const {
    must(unshare(CLONE_NEWNS) == 0, "unshare", "CLONE_NEWNS");
    // Private propagation keeps every mount below from reaching the real machine's namespace.
    must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make-rprivate", "/");

    // Each overlay's lower layer is the real directory it covers, so untouched files show through.
    for (const Overlay &o : kOverlays) {
        std::string opts = std::string("lowerdir=") + o.target + ",upperdir=" + scratch_ +
                           "/up/" + o.key + ",workdir=" + scratch_ + "/work/" + o.key;
        must(mount("overlay", o.target, "overlay", 0, opts.c_str()) == 0, "overlay", o.target);
    }
    for (const char *t : kBoundTools) {
        std::string src = scratch_ + "/fakes/bin/" + fs::path(t).filename().string();
        must(mount(src.c_str(), t, nullptr, MS_BIND, nullptr) == 0, "bind", t);
    }
    for (const char *d : {"/sys/fs/cgroup", "/sys/dev/block"})
        must(mount((scratch_ + d).c_str(), d, nullptr, MS_BIND, nullptr) == 0, "bind", d);

    // /proc: a private tmpfs holding the test's entries; every other entry
    // links to the real procfs (so /proc/self/fd and friends still work).
    const std::string realproc = scratch_ + "/realproc";
    // The real procfs is bound aside first, because the tmpfs mounted next covers /proc.
    must(mount("/proc", realproc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind",
         realproc);
    must(mount("tmpfs", "/proc", "tmpfs", 0, "mode=0555") == 0, "tmpfs", "/proc");
    std::string hidden = slurp(scratch_ + "/proc/.hidden");
    if (DIR *d = opendir(realproc.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // Entries the test supplied are skipped here and copied in after the links.
            if (access((scratch_ + "/proc/" + name).c_str(), F_OK) == 0) continue;
            // Matches whole lines of the list: either the first line or one preceded by a newline.
            if (hidden.find(name + "\n") == 0 || hidden.find("\n" + name + "\n") != std::string::npos)
                continue;
            must(symlink((realproc + "/" + name).c_str(), ("/proc/" + name).c_str()) == 0,
                 "symlink", "/proc/" + name);
        }
        closedir(d);
    }
    copy_tree(scratch_ + "/proc", "/proc");
    // Lets functions run by Call, and programs they start, find the fakes' directory.
    setenv("LUMIVOR_FAKEHOST_DIR", scratch_.c_str(), 1);
}

Result FakeHost::Spawn(const std::function<void()> &child_body) {
    const std::string out = scratch_ + "/run/out", err = scratch_ + "/run/err";
    // Flushed before fork so buffered output is not written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // Truncated on each run, so a Result holds only this run's output.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(121);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        close(in);
        close(o);
        close(e);
        SetupNamespace();
        child_body();
        // Reached only when the body returns.
        _exit(122);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 2 ms; after 120 s the child is killed and reported as 128 + 9 = 137.
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) {
            std::perror("waitpid");
            std::abort();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

Result FakeHost::Exec(const Argv &argv, const std::vector<std::string> &env) {
    return Spawn([&] {
        // The environment is built fresh: only PATH, the fakes' directory and any sanitizer
        // options come through, then the caller's entries.
        std::vector<std::string> envs = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "LUMIVOR_FAKEHOST_DIR=" + scratch_};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char *> a, e;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string &s : envs) e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        // execve does no PATH search, so argv[0] must be an absolute path; it returns only on
        // failure.
        execve(a[0], a.data(), e.data());
        die("execve", argv[0]);
    });
}

Result FakeHost::Run(const Argv &args, const std::vector<std::string> &env) {
    Argv argv = {LUMIVOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, env);
}

Result FakeHost::Call(const std::function<int()> &fn) {
    return Spawn([&] {
        // The exit status keeps only the low 8 bits of rc, so returning 256 reports 0.
        int rc = fn();
        std::fflush(stdout);
        // Needed since _exit does not flush stdio buffers, and the captured files would miss their
        // content.
        std::fflush(stderr);
        _exit(rc);
    });
}

bool FakeHost::Exists(const std::string &path) {
    // The path goes in as $1 rather than into the script, so any characters reach test unchanged;
    // test -L also counts dangling links, which fail test -e.
    return Exec({"/bin/sh", "-c", "test -e \"$1\" || test -L \"$1\"", "sh", path}).status == 0;
}

// Runs inside the namespace, so overlays and whiteouts apply; a missing file yields an empty
// string.
std::string FakeHost::Read(const std::string &path) { return Exec({"/bin/cat", path}).out; }

}  // namespace fakehost
