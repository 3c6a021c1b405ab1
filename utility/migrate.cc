#include "utility/migrate.h"
#include "utility/migrate_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"
#include "common/json_escape.h"
#include "utility/control_dropins.h"
#include "utility/limits.h"
#include "utility/slice.h"
#include "utility/str_list.h"
#include "utility/systemctl.h"

namespace {

// Appended to a legacy drop-in that has been carried over: systemd reads
// only "*.conf" files.
constexpr char kRetiredSuffix[] = ".migrated";

// The property name of a whole assignment ("IOAccounting=yes").
std::string name_of(const char *assignment) {
    const char *eq = strchr(assignment, '=');
    return eq ? std::string(assignment, static_cast<size_t>(eq - assignment)) : assignment;
}

// One kind of legacy drop-in and what replaces it.
struct LegacyKind {
    std::string legacy;  // property in the drop-in
    std::string modern;  // property that replaces it; empty: nothing does
    bool per_device;     // "device bandwidth" entries
};

// The legacy drop-ins this host's systemd needs carried over: from 258 on
// all of them; before 258 the bandwidths alone, whose two drop-ins clear
// each other there (utility/limits.h), while the rest still works.
std::vector<LegacyKind> legacy_kinds(bool modern) {
    const LimitProperties &l = legacy_limit_properties;
    const LimitProperties &m = modern_limit_properties;
    const LegacyKind read = {blk_io_read_property, m.blk_io_read, true};
    const LegacyKind write = {blk_io_write_property, m.blk_io_write, true};
    if (!modern) return {read, write};
    return {
        {l.memory, m.memory, false},
        read,
        write,
        {name_of(l.blk_io_accounting), name_of(m.blk_io_accounting), false},
        // CPU accounting is always on from 258: nothing to carry.
        {name_of(l.cpu_accounting), "", false},
    };
}

// The drop-in set-property writes for a property.
std::string drop_in_path(uid_t uid, const std::string &property) {
    return control_drop_in_path(uid, property.c_str());
}

// The values of kind's property in a drop-in, as control_drop_in_values
// reads them.
int read_drop_in(const std::string &path, const LegacyKind &kind, std::vector<std::string> *values) {
    return control_drop_in_values(path.c_str(), kind.legacy.c_str(), kind.per_device, values);
}

// A legacy value that sets no limit: what the no-limits set sent before 258,
// or a bandwidth of 0.
bool is_no_limit(const LegacyKind &kind, const std::string &value) {
    if (kind.per_device) {
        size_t blank = value.find(' ');
        return blank == std::string::npos || blank + 1 == value.size() ||
               ul_legacy_bandwidth_is_lifted(value.c_str() + blank + 1);
    }
    if (kind.legacy == legacy_limit_properties.memory)
        return value.empty() || value == UL_NO_MEMORY_LIMIT || value == "infinity";
    // Accounting that was switched off needs nothing in its place either.
    return value != "yes" && value != "true" && value != "on" && value != "1";
}

// One legacy limit of a slice on its way to the modern property.
struct Item {
    const LegacyKind *kind;
    std::string file;    // the legacy drop-in that holds it
    std::string legacy;  // "MemoryLimit=268435456", for messages
    std::string value;   // "268435456", "/dev/vda 1048576", "yes"
    std::string found;   // the modern assignment found set already
    enum { kCarry, kCarried, kKept, kFailed } state = kCarry;
};

// The modern value systemd holds for what item carries: 1 when it is the
// item's own value, 0 when none is set (or it is lifted), 2 when another
// value is set (then *found is that assignment); -1 when it can't be read.
int modern_state(const std::string &slice, const Item &item, std::string *found) {
    const std::string &property = item.kind->modern;
    char *shown = nullptr;
    char **shown_values = nullptr;
    int rc = get_unit_sd_param(slice.c_str(), property.c_str(), &shown, &shown_values);
    CString out(shown);
    Malloced<char *> values(shown_values);
    if (rc != 0) return -1;
    std::string device;
    if (item.kind->per_device) device = item.value.substr(0, item.value.find(' ') + 1);
    for (char **v = values.get(); v && *v; v++) {
        std::string value = *v;
        if (item.kind->per_device) {
            if (value.compare(0, device.size(), device) != 0) continue;
            if (ul_bandwidth_is_lifted(modern_limit_properties, value.c_str() + device.size()))
                return 0;
        } else if (value.empty() || value == modern_limit_properties.no_memory_limit ||
                   (property == name_of(modern_limit_properties.blk_io_accounting) && value == "no")) {
            return 0;
        }
        if (value == item.value) return 1;
        *found = property + '=' + value;
        return 2;
    }
    return 0;
}

// Sets what is left to carry in one set-property (the accounting of the
// supported controllers goes with it). Its result.
int carry(uid_t uid, const std::vector<Item> &items) {
    Owner<UserLimits, ul_destroy> ul(static_cast<UserLimits *>(calloc(1, sizeof(UserLimits))));
    if (!ul) {
        perror("Memory allocation failed");
        return -1;
    }
    const LimitProperties &m = modern_limit_properties;
    for (const Item &item : items) {
        if (item.state != Item::kCarry) continue;
        const std::string &property = item.kind->modern;
        int rc = 0;
        if (property == m.memory)
            rc = set_limit(&ul->memory_limit, item.value.c_str(), m.memory);
        else if (property == m.blk_io_read)
            rc = add_blk_io_limit(&ul->blk_io_read, item.value.c_str(), m.blk_io_read);
        else if (property == m.blk_io_write)
            rc = add_blk_io_limit(&ul->blk_io_write, item.value.c_str(), m.blk_io_write);
        if (rc != 0) return -1;
    }
    return ul_set_limits(uid, ul.get());
}

// The legacy items of one slice; 0, or -1 when a drop-in could not be read.
int collect(uid_t uid, std::vector<Item> *items, std::vector<std::string> *files) {
    static const std::vector<LegacyKind> kinds =
        legacy_kinds(systemd_version() >= kModernLimitsSystemd);
    int rc = 0;
    for (const LegacyKind &kind : kinds) {
        const std::string file = drop_in_path(uid, kind.legacy);
        std::vector<std::string> values;
        int read = read_drop_in(file, kind, &values);
        if (read < 0) rc = -1;
        if (read != 0) continue;
        files->push_back(file);
        if (kind.modern.empty()) continue;
        for (const std::string &written : values) {
            std::string value = written;
            // systemd reads sizes with suffixes; it shows, and is given, bytes.
            if (kind.legacy == legacy_limit_properties.memory) {
                value = migrate_in_bytes(value, 1024);
            } else if (kind.per_device) {
                size_t blank = value.find(' ');
                if (blank != std::string::npos)
                    value = value.substr(0, blank + 1) + migrate_in_bytes(value.substr(blank + 1), 1000);
            }
            if (is_no_limit(kind, value)) continue;
            // Accounting is carried as the "yes" that lumivor sends.
            const std::string carried = kind.per_device || kind.legacy == legacy_limit_properties.memory
                                            ? value
                                            : "yes";
            items->push_back(Item{&kind, file, kind.legacy + '=' + written, carried, "", Item::kCarry});
        }
    }
    return rc;
}

// Carries the legacy limits of one slice over; 0, or -1 when something
// failed (reported). *removed counts the drop-ins removed.
int migrate_slice(uid_t uid, MigratedSlice *result, int *removed) {
    std::vector<Item> items;
    std::vector<std::string> files;
    int rc = collect(uid, &items, &files);
    const std::string slice = "user-" + std::to_string(uid) + ".slice";

    bool to_carry = false;
    for (Item &item : items) {
        int state = modern_state(slice, item, &item.found);
        item.state = state < 0 ? Item::kFailed : state == 1 ? Item::kCarried
                     : state == 2                           ? Item::kKept
                                                            : Item::kCarry;
        to_carry = to_carry || item.state == Item::kCarry;
    }
    if (to_carry) {
        bool applied = carry(uid, items) == 0;
        for (Item &item : items) {
            if (item.state != Item::kCarry) continue;
            // Taken only when systemd holds it now.
            std::string found;
            item.state = applied && modern_state(slice, item, &found) == 1 ? Item::kCarried
                                                                            : Item::kFailed;
        }
    }

    for (const Item &item : items) {
        const std::string modern = item.kind->modern + '=' + item.value;
        switch (item.state) {
        case Item::kCarried:
            result->carried.push_back(modern);
            break;
        case Item::kKept:
            result->kept.push_back(item.found);
            break;
        default:
            fprintf(stderr, "Failed to carry %s of %s over to %s\n", item.legacy.c_str(),
                    slice.c_str(), modern.c_str());
            result->failed.push_back(modern);
            rc = -1;
            break;
        }
    }
    // A drop-in goes only when everything it held is in effect under the
    // modern names.
    for (const std::string &file : files) {
        bool pending = std::any_of(items.begin(), items.end(), [&](const Item &item) {
            return item.file == file && item.state == Item::kFailed;
        });
        if (pending) continue;
        // Renamed out of systemd's sight first and deleted only after the
        // reload: a run killed in between leaves the renamed file, which the
        // next run finds and finishes with a reload of its own.
        if (rename(file.c_str(), (file + kRetiredSuffix).c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "Remove file '%s' failed: %s\n", file.c_str(), strerror(errno));
            rc = -1;
            continue;
        }
        (*removed)++;
    }
    return rc;
}

// The legacy drop-ins renamed on their way out, whose removal waits for
// systemd's reload, in the slice's drop-in directory: their paths.
std::vector<std::string> retired_drop_ins(uid_t uid) {
    std::vector<std::string> found;
    const std::string dir = control_drop_in_path(uid, "x");
    const std::string base = dir.substr(0, dir.rfind('/'));
    Dir d(opendir(base.c_str()));
    if (!d) return found;
    const size_t slen = strlen(kRetiredSuffix);
    while (struct dirent *e = readdir(d.get())) {
        const size_t len = strlen(e->d_name);
        if (len > slen && strcmp(e->d_name + len - slen, kRetiredSuffix) == 0)
            found.push_back(base + "/" + e->d_name);
    }
    return found;
}

// The uid of a directory entry "user-<uid>.slice.d", or -1.
long long slice_uid(const char *name) {
    static const char prefix[] = "user-", suffix[] = ".slice.d";
    if (strncmp(name, prefix, sizeof prefix - 1) != 0) return -1;
    const char *digits = name + sizeof prefix - 1;
    size_t n = strspn(digits, "0123456789");
    if (n == 0 || n > 10 || (digits[0] == '0' && n > 1) || strcmp(digits + n, suffix) != 0) return -1;
    long long uid = strtoll(std::string(digits, n).c_str(), nullptr, 10);
    return uid <= 0xfffffffeLL ? uid : -1;
}

// The uids of the user slices with drop-ins, in order. 0, or -1 when the
// directory could not be read (reported); none when it does not exist.
int slice_uids(std::vector<uid_t> *uids) {
    Dir dir(opendir(kControlDropInDir));
    if (!dir) {
        if (errno == ENOENT) return 0;
        fprintf(stderr, "Open directory '%s' failed: %s\n", kControlDropInDir, strerror(errno));
        return -1;
    }
    while (struct dirent *e = readdir(dir.get())) {
        long long uid = slice_uid(e->d_name);
        if (uid >= 0) uids->push_back(static_cast<uid_t>(uid));
    }
    std::sort(uids->begin(), uids->end());
    return 0;
}

void print_list(const char *key, const std::vector<std::string> &list) {
    printf(", \"%s\": [", key);
    for (size_t i = 0; i < list.size(); i++) {
        fputs(i ? ", \"" : "\"", stdout);
        json_escape_fputs(list[i].c_str(), stdout);
        fputs("\"", stdout);
    }
    fputs("]", stdout);
}

}  // namespace

std::string migrate_in_bytes(const std::string &text, uint64_t base) {
    size_t i = 0;
    uint64_t whole = 0, fraction = 0, scale = 1;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++)
        if (__builtin_mul_overflow(whole, 10, &whole) ||
            __builtin_add_overflow(whole, static_cast<uint64_t>(text[i] - '0'), &whole))
            return text;
    if (i == 0) return text;
    if (i < text.size() && text[i] == '.') {
        // Digits beyond the 18th cannot change a count of bytes below 2^64
        // by more than its rounding.
        for (i++; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++)
            if (scale < 1000000000000000000ULL) {
                fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
                scale *= 10;
            }
    }
    // The suffix's factor: base to the power of its place in "KMGTPE".
    static const char suffixes[] = "KMGTPE";
    uint64_t factor = 1;
    if (i < text.size() && text[i] != 'B') {
        const char *at = text[i] != '\0' ? strchr(suffixes, text[i]) : nullptr;
        if (!at) return text;
        for (const char *p = suffixes; p <= at; p++)
            if (__builtin_mul_overflow(factor, base, &factor)) return text;
    }
    if (i < text.size()) i++;
    if (i != text.size()) return text;
    // The fraction of the factor, rounded down.
    const unsigned __int128 part = static_cast<unsigned __int128>(fraction) * factor / scale;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(whole, factor, &bytes) || part > UINT64_MAX ||
        __builtin_add_overflow(bytes, static_cast<uint64_t>(part), &bytes))
        return text;
    return std::to_string(bytes);
}

int migrate_legacy_limits(std::vector<MigratedSlice> *slices, const uid_t *only_uid) {
    std::vector<uid_t> uids;
    int rc = slice_uids(&uids);
    if (only_uid) std::erase_if(uids, [only_uid](uid_t uid) { return uid != *only_uid; });
    int removed = 0;
    std::vector<std::string> retired;
    for (uid_t uid : uids) {
        MigratedSlice result;
        result.uid = uid;
        if (migrate_slice(uid, &result, &removed) != 0) rc = -1;
        bool touched = !result.carried.empty() || !result.kept.empty() || !result.failed.empty();
        if (slices && touched) slices->push_back(result);
        // This run's, and those of a run killed before its reload.
        std::vector<std::string> r = retired_drop_ins(uid);
        retired.insert(retired.end(), r.begin(), r.end());
    }
    // systemd forgets the removed drop-ins only when it reads its units again.
    if (removed > 0 || !retired.empty()) {
        if (ul_apply_limits() != 0) return -1;
        for (const std::string &path : retired) unlink(path.c_str());
    }
    return rc;
}

int migrate_limits_action(const uid_t *only_uid) {
    std::vector<MigratedSlice> slices;
    // The failure reports of the tools go to stdout as well as to stderr;
    // while the work runs, stdout is stderr, so that stdout carries nothing
    // but the one line of JSON.
    fflush(stdout);
    Fd saved(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (saved) dup2(STDERR_FILENO, STDOUT_FILENO);
    int rc = migrate_legacy_limits(&slices, only_uid);
    fflush(stdout);
    if (saved) dup2(saved.get(), STDOUT_FILENO);
    fputs("{\"users\": [", stdout);
    for (size_t i = 0; i < slices.size(); i++) {
        const MigratedSlice &s = slices[i];
        const struct passwd *pw = getpwuid(s.uid);
        fputs(i ? ", {\"user\": " : "{\"user\": ", stdout);
        if (pw) {
            fputs("\"", stdout);
            json_escape_fputs(pw->pw_name, stdout);
            fputs("\"", stdout);
        } else {
            fputs("null", stdout);
        }
        printf(", \"uid\": %u", static_cast<unsigned>(s.uid));
        print_list("carried", s.carried);
        print_list("kept", s.kept);
        print_list("failed", s.failed);
        fputs("}", stdout);
    }
    fputs("]}\n", stdout);
    return rc != 0 ? 1 : 0;
}
