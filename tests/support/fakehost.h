// A fake host for black-box tests: runs the real build/lumivor (or any
// program, or a function of the core library) inside a private mount
// namespace that presents chosen /proc, sysfs, /dev and configuration files,
// with recording fakes in place of systemd's tools and the panel utilities.
//
// Nothing done inside the namespace reaches the real machine: /proc is a
// private tmpfs (entries not given by the test link to the real ones),
// /sys/fs/cgroup and /sys/dev/block are bind mounts of scratch directories,
// /dev, /etc, /usr/local, /var/lib, /run, /run/lock, /usr/lib/systemd/system
// and /usr/lib64 are overlays whose upper layers live in the scratch directory,
// so what one run writes is seen by the next run of the same FakeHost.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fakehost {

using Argv = std::vector<std::string>;

struct Result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

class FakeHost {
public:
    // A host with systemd as process 1, cgroup controllers enabled in the
    // kernel but none mounted (so none usable), no block
    // devices, root in /etc/passwd, /var/lib/qarno/lumivor and
    // /run/lock/files present, and fakes that exit 0 without output.
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost &) = delete;
    FakeHost &operator=(const FakeHost &) = delete;

    // --- files of the host (absolute paths as the program sees them) ---
    // Allowed under /proc, /sys/fs/cgroup, /sys/dev/block, /dev, /etc,
    // /usr/local, /var/lib, /run, /usr/lib/systemd/system, /usr/lib64.
    void Write(const std::string &path, const std::string &content, mode_t mode = 0644);
    void Mkdir(const std::string &path, mode_t mode = 0755);
    void Symlink(const std::string &target, const std::string &path);
    // Gives path (not a symlink's target) to uid and gid.
    void Chown(const std::string &path, uid_t uid, gid_t gid);
    void MakeBlockNode(const std::string &path, unsigned major, unsigned minor);
    // Hides a path of the underlying machine (overlay whiteout) or removes
    // one the test made.
    void Remove(const std::string &path);
    // The scratch directory (on the real file system) that holds the fake
    // host; sysfs fixtures live under Scratch() + "/sys".
    const std::string &Scratch() const { return scratch_; }

    // --- presets ---
    // /proc/cgroups listing the given controllers as enabled (others 0).
    void ProcCgroups(const std::vector<std::string> &enabled);
    // Standard cgroup v1 host: cpu,cpuacct, memory and blkio enabled,
    // mounted and with their control files; pids mounted too.
    void CgroupV1();
    // cgroup v2 host: mount at /sys/fs/cgroup with the given
    // cgroup.subtree_control content, all controllers enabled in
    // /proc/cgroups.
    void CgroupV2(const std::string &subtree_control);
    // A whole disk with a queue (queue/scheduler) and /dev/block link and
    // /dev node; queue=false makes a device without a scheduler queue.
    void Disk(const std::string &name, unsigned major, unsigned minor, bool queue = true);
    // A partition of a disk made with Disk().
    void Partition(const std::string &disk, const std::string &name, unsigned major,
                   unsigned minor);
    // /etc/passwd and /etc/group entries (root is always present).
    void User(const std::string &name, uid_t uid, gid_t gid);
    void Group(const std::string &name, gid_t gid);
    void Enable();   // creates the flag file /var/lib/qarno/lumivor/lumivor-enable
    // Device number "maj:min" of the file system that holds the scratch
    // directory (a real disk of this machine).
    std::string ScratchDevice() const;

    // --- recording fakes ---
    // Tools: "systemctl", "systemd-run", "systemd-detect-virt",
    // "register_service", "osdetect". The first rule whose tool matches and
    // whose glob (fnmatch) matches the arguments after element 0, joined by
    // single blanks, decides the answer; no rule: exit 0, no output.
    // once=true: the rule answers one call only.
    void Rule(const std::string &tool, const std::string &args_glob, int status,
              const std::string &out = "", const std::string &err = "", bool once = false);
    // "systemctl --version" answers as systemd of that major version does.
    // Without it the fake answers nothing, which lumivor takes as a systemd
    // before 258.
    void SystemdVersion(int version);
    // Every call of a fake, in order, as its full argument vector
    // (element 0 as the program received it), except the read-only version
    // query "/bin/systemctl --version": the calls that change the host or
    // read its units stay what they were before lumivor asked for the
    // version, and VersionQueries() counts that query on its own.
    std::vector<Argv> Calls() const;
    // Every call, the version query included.
    std::vector<Argv> AllCalls() const;
    // How many times "/bin/systemctl --version" ran.
    int VersionQueries() const;
    void ClearCalls();

    // --- runs ---
    // Runs build/lumivor with the arguments (element 0 is supplied).
    Result Run(const Argv &args, const std::vector<std::string> &env = {});
    // Runs any program by absolute path with the full argument vector.
    Result Exec(const Argv &argv, const std::vector<std::string> &env = {});
    // Runs fn in a forked child inside the host; its result is the exit
    // status; what it writes to stdout/stderr is captured.
    Result Call(const std::function<int()> &fn);

    // --- reading back (as the host sees it, through the namespace) ---
    bool Exists(const std::string &path);
    std::string Read(const std::string &path);

private:
    std::string HostPath(const std::string &path) const;
    void SetupNamespace() const;  // in the child
    Result Spawn(const std::function<void()> &child_body);

    std::string scratch_;
    int rule_count_ = 0;
    std::vector<std::string> passwd_, group_;
};

}  // namespace fakehost
