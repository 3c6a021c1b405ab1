#include "apply/apply.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apply/desired.h"
#include "apply/diff.h"
#include "apply/limits_file.h"
#include "common/cleanup.h"
#include "common/json_escape.h"
#include "utility/flag_file.h"
#include "utility/keepers.h"
#include "utility/slice.h"
#include "utility/hosting_users.h"
#include "utility/systemctl.h"
#include "utility/walk.h"

namespace {

// Users changed at once, as the walk of --enable does: each change mostly
// waits for systemd.
constexpr int kApplyWidth = 8;

// One hosting user on its way through the run.
struct Target {
    std::string name;
    uid_t uid = 0;
    std::shared_ptr<DesiredLimits> desired;
    std::vector<LimitChange> changes;
    std::string error;  // empty while nothing failed
    char keeper[KEEPER_NAME_LEN + 1] = {};
};

struct Skipped {
    std::string name;
    std::string reason;
};

// The hosting users, in /etc/passwd order. 0, or -1 (reported).
int hosting_users(std::vector<Target> *users) {
    std::vector<HostingUser> listed;
    if (hosting_users_read(&listed) != 0) return -1;
    for (HostingUser &u : listed) {
        Target t;
        t.name = std::move(u.name);
        t.uid = u.uid;
        users->push_back(std::move(t));
    }
    return 0;
}

// Reads the slices of targets (each with a desired set) and keeps their
// differences; a slice that cannot be read fails its user.
void read_changes(std::vector<Target *> &targets) {
    const size_t n = targets.size();
    if (n == 0) return;
    std::vector<uid_t> uids(n);
    for (size_t i = 0; i < n; i++) uids[i] = targets[i]->uid;
    std::vector<char *> shown(n, nullptr);
    ul_show_slices_with(uids.data(), n, diff_show_properties, shown.data());
    for (size_t i = 0; i < n; i++) {
        CString block(shown[i]);
        if (!block) {
            // Not in a batch's answer: read this slice on its own, with the
            // failure reported.
            char slice[32];
            snprintf(slice, sizeof slice, "user-%u.slice", static_cast<unsigned>(uids[i]));
            char *out = nullptr;
            if (systemctl_show(&out, slice, diff_show_properties) != 0) {
                targets[i]->error = "the limits of " + std::string(slice) + " could not be read";
                continue;
            }
            block.reset(out ? out : strdup(""));
        }
        targets[i]->changes = diff_limits(targets[i]->desired->wanted, diff_read_shown(block.get()));
    }
}

struct Walk {
    std::vector<Target *> *targets;
    std::atomic<int> changed{0};
};

void change_one(size_t i, void *ctx) {
    Walk *walk = static_cast<Walk *>(ctx);
    Target *t = (*walk->targets)[i];
    if (ul_set_limits_kept(t->uid, t->desired->limits.get(), t->keeper) != 0) {
        fprintf(stderr, "Apply user limits to user '%s' failed\n", t->name.c_str());
        t->error = "the limits could not be set";
    } else {
        walk->changed.store(1);
    }
}

// Changes every target, as many at once as the walk of --enable does, and
// reads the changed slices back: a limit systemd does not hold afterwards
// did not take effect and fails its user.
void change_all(std::vector<Target *> &targets) {
    if (targets.empty()) return;
    Walk walk;
    walk.targets = &targets;
    walk_users(targets.size(), kApplyWidth, change_one, &walk);
    Malloced<char[KEEPER_NAME_LEN + 1]> keepers(
        static_cast<char(*)[KEEPER_NAME_LEN + 1]>(calloc(targets.size(), KEEPER_NAME_LEN + 1)));
    if (keepers) {
        for (size_t i = 0; i < targets.size(); i++)
            memcpy(keepers.get()[i], targets[i]->keeper, KEEPER_NAME_LEN + 1);
        ul_stop_keepers(keepers.get(), targets.size());
    } else {
        for (Target *t : targets)
            if (t->keeper[0]) ul_stop_keeper(t->keeper);
    }
    if (walk.changed.load()) ul_stop_old_keepers(0);

    std::vector<Target *> done;
    bool failed = false;
    for (Target *t : targets) {
        if (t->error.empty())
            done.push_back(t);
        else
            failed = true;
    }
    // As after a failed --set-limits: systemd reads its units again so that
    // what a failed set-property left behind is dropped.
    if (failed) ul_apply_limits();
    std::vector<std::vector<LimitChange>> made(done.size());
    for (size_t i = 0; i < done.size(); i++) made[i] = std::move(done[i]->changes);
    read_changes(done);
    for (size_t i = 0; i < done.size(); i++) {
        Target *t = done[i];
        if (t->error.empty() && !t->changes.empty()) {
            std::string names;
            for (const LimitChange &c : t->changes) names += (names.empty() ? "" : ", ") + c.property;
            fprintf(stderr, "Limits of user '%s' not in effect after the change: %s\n", t->name.c_str(),
                    names.c_str());
            t->error = "not in effect after the change: " + names;
        }
        t->changes = std::move(made[i]);
    }
}

void put_string(const std::string &s) {
    putchar('"');
    json_escape_fputs(s.c_str(), stdout);
    putchar('"');
}

void print_json(bool dry_run, const std::vector<Target *> &targets, size_t unchanged,
                const std::vector<Skipped> &skipped) {
    printf("{\"dry_run\": %s, \"changed\": [", dry_run ? "true" : "false");
    bool first = true;
    for (const Target *t : targets) {
        if (!t->error.empty() || t->changes.empty()) continue;
        fputs(first ? "{\"user\": " : ", {\"user\": ", stdout);
        first = false;
        put_string(t->name);
        printf(", \"uid\": %u, \"limits\": {", static_cast<unsigned>(t->uid));
        for (size_t i = 0; i < t->changes.size(); i++) {
            const LimitChange &c = t->changes[i];
            if (i) fputs(", ", stdout);
            put_string(c.property);
            fputs(": {\"old\": ", stdout);
            diff_put_value(c.property, c.old_value, stdout);
            fputs(", \"new\": ", stdout);
            diff_put_value(c.property, c.new_value, stdout);
            putchar('}');
        }
        fputs("}}", stdout);
    }
    printf("], \"unchanged\": %zu, \"skipped\": [", unchanged);
    for (size_t i = 0; i < skipped.size(); i++) {
        fputs(i ? ", {\"user\": " : "{\"user\": ", stdout);
        put_string(skipped[i].name);
        fputs(", \"reason\": ", stdout);
        put_string(skipped[i].reason);
        putchar('}');
    }
    fputs("], \"failed\": [", stdout);
    first = true;
    for (const Target *t : targets) {
        if (t->error.empty()) continue;
        fputs(first ? "{\"user\": " : ", {\"user\": ", stdout);
        first = false;
        put_string(t->name);
        printf(", \"uid\": %u, \"error\": ", static_cast<unsigned>(t->uid));
        put_string(t->error);
        putchar('}');
    }
    fputs("]}\n", stdout);
}

// The work of the action, with stdout carrying nothing but the JSON; 0, 1
// when a user failed, -1 when nothing could be done (reported; no JSON).
int run(const char *only, int dry_run, std::vector<Target> &users, std::vector<Target *> &targets,
        size_t *unchanged, std::vector<Skipped> &skipped) {
    LimitsFile file;
    if (limits_file_read(&file) != 0) return -1;
    DesiredContext ctx;
    if (desired_check_lines(file, ctx) != 0) return -1;
    if (hosting_users(&users) != 0) return -1;

    std::set<std::string> hosting;
    for (const Target &t : users) hosting.insert(t.name);
    // A file serves a whole fleet: users it names that this host does not
    // have as hosting users are listed, not refused.
    for (const auto &[name, section] : file.users) {
        if (hosting.count(name) || (only && name != only)) continue;
        skipped.push_back({name, getpwnam(name.c_str()) ? "not a hosting user on this host"
                                                        : "no such user on this host"});
    }
    if (only && !hosting.count(only) && file.users.count(only) == 0)
        skipped.push_back({only, "not a hosting user on this host"});

    for (Target &t : users) {
        if (only && t.name != only) continue;
        // Users without a section of their own and without [Defaults] are
        // left alone.
        if (!file.has_defaults && !file.users.count(t.name)) continue;
        t.desired = desired_for(file, t.name, ctx);
        if (!t.desired) return -1;
        targets.push_back(&t);
    }
    if (!dry_run && !targets.empty() && !flag_file_exists()) {
        fprintf(stderr, "Can't apply limits because Resource Controller is disabled\n");
        return -1;
    }

    read_changes(targets);
    std::vector<Target *> differing;
    for (Target *t : targets) {
        if (!t->error.empty()) continue;
        if (t->changes.empty())
            ++*unchanged;
        else
            differing.push_back(t);
    }
    if (!dry_run) change_all(differing);
    return 0;
}

}  // namespace

int apply_action(const char *user, int dry_run) {
    // The tools' failure reports go to stdout as well as to stderr; while
    // the work runs, stdout is stderr, so that stdout carries nothing but
    // the one line of JSON.
    fflush(stdout);
    Fd saved(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (saved) dup2(STDERR_FILENO, STDOUT_FILENO);
    std::vector<Target> users;
    std::vector<Target *> targets;
    std::vector<Skipped> skipped;
    size_t unchanged = 0;
    // The version of the host's systemd is asked once, before the walk's
    // threads need it.
    ul_limit_properties();
    const int rc = run(user, dry_run, users, targets, &unchanged, skipped);
    fflush(stdout);
    if (saved) dup2(saved.get(), STDOUT_FILENO);
    if (rc < 0) return 1;
    print_json(dry_run != 0, targets, unchanged, skipped);
    for (const Target *t : targets)
        if (!t->error.empty()) return 1;
    return 0;
}
