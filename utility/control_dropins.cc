/*
 * Builds the path of the drop-in that set-property writes for one property of a user slice, and
 * reads that file's assignments of the property back. Lines are applied in file order, so later
 * lines override earlier ones.
 */
#include "utility/control_dropins.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"

namespace {

std::string trimmed(const std::string &s) {
    static const char blanks[] = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

std::string control_drop_in_path(uid_t uid, const char *property) {
    return std::string(kControlDropInDir) + "/user-" + std::to_string(uid) + ".slice.d/50-" +
           property + ".conf";
}

int control_drop_in_values(const char *path, const char *property, bool per_device,
                           std::vector<std::string> *values) {
    values->clear();
    File f(fopen(path, "re"));
    if (!f) {
        // A missing file returns 1 with the values already cleared, and nothing is printed.
        if (errno == ENOENT) return 1;
        fprintf(stderr, "Open '%s' failed: %s\n", path, strerror(errno));
        return -1;
    }
    char *line = nullptr;
    size_t size = 0;
    ScopeExit free_line([&] { free(line); });
    while (getline(&line, &size, f.get()) >= 0) {
        std::string text = trimmed(line);
        size_t eq = text.find('=');
        // Comments, section headers and lines without '=' are skipped. The key is compared after
        // trimming, so "  BlockIOWriteBandwidth = x" still matches.
        if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[' ||
            eq == std::string::npos || trimmed(text.substr(0, eq)) != property)
            continue;
        std::string value = trimmed(text.substr(eq + 1));
        if (!per_device) {
            values->assign(1, value);
            continue;
        }
        if (value.empty()) {
            values->clear();
            continue;
        }
        size_t blank = value.find_first_of(" \t");
        std::string device = value.substr(0, blank);
        // Entries are normalized to a single blank between device and value, so "/dev/vda\t7"
        // becomes "/dev/vda 7".
        std::string entry = device + ' ' + (blank == std::string::npos ? "" : trimmed(value.substr(blank)));
        auto same = std::find_if(values->begin(), values->end(), [&](const std::string &v) {
            // Matching on the device plus its blank keeps /dev/vda from matching /dev/vdab.
            return v.compare(0, device.size() + 1, device + ' ') == 0;
        });
        if (same != values->end())
            *same = entry;
        else
            values->push_back(entry);
    }
    return 0;
}
