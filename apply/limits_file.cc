/*
 * Reads the limits configuration into a LimitsFile: the main file first, then every *.conf in the
 * drop-in directory in sorted name order, each parsed over what earlier files left. Each file and
 * directory is opened without following a final symbolic link and must be owned by root and
 * writable by root alone before anything is read. limits_file_parse turns one text into sections
 * keyed by a line's identity, refusing the first bad line with "FILE:LINE: message".
 * limits_file_check_plans runs once, after every file is in, so a Plan= may name a plan from any
 * file.
 */
#include "apply/limits_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/cleanup.h"

namespace {

// A limits file larger than this is not a limits file: refused rather than
// read into memory whole.
constexpr size_t kMaxFileSize = 4 * 1024 * 1024;

// The only keys accepted besides Plan, which is allowed in a user's section alone; matching is
// exact and case-sensitive, so "CPUQuota" or "cpu_quota" is unknown.
const char *const kKeys[] = {
    "cpu-quota",          "memory-limit",        "memory-high",
    "tasks-max",          "blk-io-read",         "blk-io-write",
    "blk-io-read-iops",   "blk-io-write-iops",   "vhosts-blk-io-read",
    "vhosts-blk-io-write", "vhosts-blk-io-read-iops", "vhosts-blk-io-write-iops",
};

// Linear scan over kKeys.
bool known_key(const std::string &key) {
    for (const char *k : kKeys)
        if (key == k) return true;
    return false;
}

// Strips spaces, tabs and carriage returns at both ends, so a CRLF line such as
// "memory-limit=1G\r" keeps the value "1G"; an all-blank string gives "".
std::string trimmed(const std::string &s) {
    static const char blanks[] = " \t\r";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

void refuse(const char *file, unsigned line, const std::string &message) {
    fprintf(stderr, "%s:%u: %s\n", file, line, message.c_str());
}

// The section a header names: its kind and, for a plan or a user, the name.
enum class Kind { kNone, kDefaults, kPlan, kUser };

// Reads "[Defaults]", "[Plan NAME]" or "[User NAME]"; kNone for anything
// else. NAME is one word.
Kind section_of(const std::string &header, std::string *name) {
    // The caller has checked that header starts with '[' and ends with ']', so stripping one
    // character at each end is in range; "[]" gives an empty inner.
    const std::string inner = header.substr(1, header.size() - 2);
    if (inner == "Defaults") return Kind::kDefaults;
    // The prefixes carry their blank, so "[Plan]" matches neither and falls through to kNone.
    for (auto [prefix, kind] : {std::pair{"Plan ", Kind::kPlan}, std::pair{"User ", Kind::kUser}}) {
        const size_t n = strlen(prefix);
        if (inner.compare(0, n, prefix) != 0) continue;
        *name = inner.substr(n);
        // "[User a b]" gives the name "a b", which holds a blank and is refused.
        if (name->empty() || name->find_first_of(" \t[]=") != std::string::npos) return Kind::kNone;
        return kind;
    }
    return Kind::kNone;
}

// Checks what the file or directory open as fd is: owned by root and
// writable by root alone, and of the type wanted. 0, or -1 after the
// message naming path.
int check_owner(int fd, const std::string &path, bool directory) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        refuse(path.c_str(), 0, std::string("cannot be read: ") + strerror(errno));
        return -1;
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        refuse(path.c_str(), 0, directory ? "is not a directory" : "is not a regular file");
        return -1;
    }
    // Mode 0644 passes; 0664 fails on S_IWGRP, and any owner other than uid 0 fails.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path.c_str(), 0, "is not owned by root and writable only by root");
        return -1;
    }
    return 0;
}

// Opens name under dir (no symbolic link followed: a link could make root
// read what another user chose) and reads it whole into text after the
// owner check. 0, 1 when it does not exist, -1 after the message.
int read_checked(int dir, const std::string &dir_path, const char *name, std::string *text) {
    // Only for messages; the open itself is relative to dir.
    const std::string path = dir_path + "/" + name;
    // O_NONBLOCK: a planted FIFO must not hang the run before fstat tells
    // what it is.
    Fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // A missing file is not an error: 1 lets the caller skip it.
    if (!fd) {
        if (errno == ENOENT) return 1;
        // With O_NOFOLLOW a symbolic link fails with ELOOP, reported as not a regular file.
        refuse(path.c_str(), 0,
               errno == ELOOP ? "is not a regular file" : std::string("cannot be opened: ") + strerror(errno));
        return -1;
    }
    // Checking the descriptor already open means the file checked is the file read, even if the
    // name is replaced meanwhile.
    if (check_owner(fd.get(), path, false) != 0) return -1;
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            refuse(path.c_str(), 0, std::string("cannot be read: ") + strerror(errno));
            return -1;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
        // Checked after each chunk, so at most kMaxFileSize plus one buffer is held before
        // refusing.
        if (text->size() > kMaxFileSize) {
            refuse(path.c_str(), 0, "is too large for a limits file");
            return -1;
        }
    }
    // limits_file_parse stops at the first NUL, so a NUL would silently cut off the rest of the
    // file.
    if (text->find('\0') != std::string::npos) {
        refuse(path.c_str(), 0, "is not a text file");
        return -1;
    }
    return 0;
}

// Opens a directory without following a link, and checks its owner. 0, 1
// when it does not exist, -1 after the message.
int open_dir_checked(int at, const char *name, const std::string &path, Fd *fd) {
    fd->reset(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*fd) {
        // ENOTDIR or ELOOP means something other than a directory stands at name.
        if (errno == ENOENT) return 1;
        refuse(path.c_str(), 0,
               errno == ELOOP || errno == ENOTDIR ? "is not a directory"
                                                  : std::string("cannot be opened: ") + strerror(errno));
        return -1;
    }
    return check_owner(fd->get(), path, true);
}

}  // namespace

// Only the four blk-io keys; the vhosts-blk-io keys take one value per section.
int limits_key_per_device(const std::string &key) {
    return key == "blk-io-read" || key == "blk-io-write" || key == "blk-io-read-iops" ||
           key == "blk-io-write-iops";
}

// Lines are split at '\n', and the last line may lack one; number counts every line, comments and
// blanks included, so messages match what an editor shows.
int limits_file_parse(const char *name, const char *text, LimitsFile *out) {
    LimitSection *section = nullptr;
    std::string section_title;
    // Keys seen in each section of this file, and where: a key given twice
    // in one section of one file is a mistake, not an override.
    std::map<std::string, std::map<std::string, unsigned>> seen;
    unsigned number = 0;
    for (const char *p = text; *p;) {
        const char *nl = strchr(p, '\n');
        const std::string raw(p, nl ? static_cast<size_t>(nl - p) : strlen(p));
        // Steps past the newline, or onto the terminating NUL so the loop ends.
        p = nl ? nl + 1 : p + raw.size();
        number++;
        const std::string line = trimmed(raw);
        // A comment must start the trimmed line; a '#' inside a value stays part of it.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            std::string section_name;
            // A header without a closing ']', such as "[Defaults", is refused as unknown.
            const Kind kind = line.back() == ']' ? section_of(line, &section_name) : Kind::kNone;
            switch (kind) {
            case Kind::kNone:
                refuse(name, number,
                       "unknown section " + line + ", expected [Defaults], [Plan NAME] or [User NAME]");
                return -1;
            case Kind::kDefaults:
                out->has_defaults = true;
                section = &out->defaults;
                break;
            case Kind::kPlan:
                // operator[] creates the section, so a header with no lines still leaves an empty
                // entry.
                section = &out->plans[section_name];
                break;
            case Kind::kUser:
                section = &out->users[section_name];
                break;
            }
            section_title = line;
            continue;
        }
        // The first '=' splits, so a value may itself contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            refuse(name, number, "expected a [section] or a Key=value line");
            return -1;
        }
        if (!section) {
            refuse(name, number, "Key=value line before the first section");
            return -1;
        }
        LimitLine l;
        l.key = trimmed(line.substr(0, eq));
        l.value = trimmed(line.substr(eq + 1));
        l.file = name;
        l.line = number;
        const bool plan_key = l.key == "Plan";
        // Plan is allowed only under a title starting "[User "; any other key must be in kKeys.
        if (plan_key ? section_title.compare(0, 6, "[User ") != 0 : !known_key(l.key)) {
            refuse(name, number,
                   plan_key ? "Plan= belongs in a [User NAME] section"
                            : "unknown key '" + l.key + "' in " + section_title);
            return -1;
        }
        if (l.value.empty()) {
            refuse(name, number, "no value for " + l.key + " (infinity lifts a limit)");
            return -1;
        }
        std::string id = l.key;
        // "blk-io-read=sda 10M" gets the identity "blk-io-read sda", and "sda\t2M" gets the same
        // one, so both name one device; a value with no blank uses the whole value as device.
        if (limits_key_per_device(l.key)) id += ' ' + l.value.substr(0, l.value.find_first_of(" \t"));
        // seen lives for this call only and is keyed by section title, so reopening "[User a]" in
        // the same file still counts repeats, while a repeat in a later file replaces the line
        // below.
        auto [at, fresh] = seen[section_title].emplace(id, number);
        if (!fresh) {
            refuse(name, number,
                   l.key + " given twice in " + section_title + " (first at line " +
                       std::to_string(at->second) + ")");
            return -1;
        }
        (*section)[id] = l;
    }
    return 0;
}

// Users without a Plan line are skipped; lookup is in the plans merged from all files, and the
// first failure reported follows the users' name order.
int limits_file_check_plans(const LimitsFile &file) {
    for (const auto &[user, section] : file.users) {
        auto plan = section.find("Plan");
        if (plan == section.end() || file.plans.count(plan->second.value)) continue;
        refuse(plan->second.file.c_str(), plan->second.line,
               "plan '" + plan->second.value + "' does not exist");
        return -1;
    }
    return 0;
}

// Returns 1 when the parent directory is missing, or when neither the main file nor any drop-in
// exists; -1 on the first refused file or plan.
int limits_file_read(LimitsFile *out) {
    static const char kNoFile[] =
        "No limits file: neither " LIMITS_FILE_PATH " nor " LIMITS_DIR_PATH "/*.conf exists\n";
    const std::string top = LIMITS_FILE_PATH;
    // The parent directory of LIMITS_FILE_PATH, opened and checked before either the file or the
    // drop-in directory.
    const std::string dir_path = top.substr(0, top.rfind('/'));
    Fd dir;
    int rc = open_dir_checked(AT_FDCWD, dir_path.c_str(), dir_path, &dir);
    if (rc == 1) fputs(kNoFile, stderr);
    if (rc != 0) return rc;

    bool any = false;
    std::string text;
    // The offset leaves the base name, which is opened relative to dir.
    rc = read_checked(dir.get(), dir_path, top.c_str() + dir_path.size() + 1, &text);
    if (rc < 0) return -1;
    if (rc == 0) {
        any = true;
        if (limits_file_parse(top.c_str(), text.c_str(), out) != 0) return -1;
    }

    const std::string drop_in_path = LIMITS_DIR_PATH;
    Fd drop_ins;
    // The offset assumes LIMITS_DIR_PATH begins with the same parent directory and a '/'.
    rc = open_dir_checked(dir.get(), drop_in_path.c_str() + dir_path.size() + 1, drop_in_path,
                          &drop_ins);
    if (rc < 0) return -1;
    if (rc == 0) {
        std::vector<std::string> names;
        {
            // fdopendir takes over the descriptor it is given and closedir closes it, so a
            // duplicate keeps drop_ins open for the openat calls below.
            Dir listing(fdopendir(dup(drop_ins.get())));
            if (!listing) {
                refuse(drop_in_path.c_str(), 0, std::string("cannot be read: ") + strerror(errno));
                return -1;
            }
            while (const struct dirent *e = readdir(listing.get())) {
                const std::string n = e->d_name;
                // Hidden files are editors' and package managers' leftovers.
                if (n[0] == '.' || n.size() <= 5 || n.compare(n.size() - 5, 5, ".conf") != 0) continue;
                names.push_back(n);
            }
        }
        // readdir gives no order, so sorting fixes which later file overrides which.
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            const std::string path = drop_in_path + "/" + n;
            rc = read_checked(drop_ins.get(), drop_in_path, n.c_str(), &text);
            if (rc < 0) return -1;
            if (rc > 0) continue;  // gone since it was listed
            any = true;
            if (limits_file_parse(path.c_str(), text.c_str(), out) != 0) return -1;
        }
    }
    if (!any) {
        fputs(kNoFile, stderr);
        return 1;
    }
    // Plans are checked once, across everything read.
    return limits_file_check_plans(*out);
}
