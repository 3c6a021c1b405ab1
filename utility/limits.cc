#include "utility/limits.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utility/blkdev.h"
#include "utility/cgroups.h"
#include "utility/reports.h"
#include "utility/str_list.h"

namespace {

const char cpu_quota_name[] = "CPU quota";
const char memory_name[] = "memory";
// The value part of a stored "Name=value" assignment.
const char *assignment_value(const char *assignment) {
    const char *eq = strchr(assignment, '=');
    return eq ? eq + 1 : assignment;
}

int add_blk_io_limit_from_option(PropertyList *list, const char *text, const char *name) {
    if (!(cg_support & CG_BLKIO)) {
        fprintf(stderr, "BlkIO limit is not supported on this OS configuration\n");
        return -1;
    }
    char entry[4096];
    if (get_blk_io_limit(text, entry) != 0) return -1;
    return add_blk_io_limit(list, entry, name);
}

}  // namespace

int is_valid_number(const char *text) {
    if (!text || !*text || *text == '-') return 0;
    // strtoull skips leading white space and then negates a "-" number
    // without a range error: " -1" would pass as 18446744073709551615.
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '-') return 0;
    char *end = nullptr;
    errno = 0;
    strtoull(text, &end, 10);
    if (errno == ERANGE || end == text || *end != '\0') return 0;
    return 1;
}

int set_limit(char **slot, const char *value, const char *name) {
    size_t len = strlen(name) + strlen(value) + 2;
    char *s = static_cast<char *>(malloc(len));
    if (!s) {
        *slot = nullptr;
        perror("Memory allocation failed");
        return -1;
    }
    snprintf(s, len, "%s=%s", name, value);
    *slot = s;
    return 0;
}

int perror_existing_limit(const char *label, const char *old_value, const char *new_value) {
    if (strcmp(old_value, new_value) == 0) {
        fprintf(stderr, "Skip same limit for the %s: '%s'\n", label, new_value);
        return 0;
    }
    fprintf(stderr, "Fail to set two different limits for the %s: '%s' and '%s'\n", label,
            old_value, new_value);
    return -1;
}

UserLimits *ul_init() {
    check_cg_support();
    UserLimits *ul = static_cast<UserLimits *>(calloc(1, sizeof(UserLimits)));
    if (!ul) perror("Memory allocation failed");
    return ul;
}

void ul_destroy(UserLimits *ul) {
    if (!ul) return;
    free(ul->cpu_quota);
    free(ul->memory_limit);
    str_list_free(&ul->blk_io_read);
    str_list_free(&ul->blk_io_write);
    free(ul);
}

int ul_set_cpu_quota(UserLimits *ul, const char *text) {
    if (!(cg_support & CG_CPU)) {
        fprintf(stderr, "CPU quota limit is not supported on this OS configuration\n");
        return -1;
    }
    if (ul->cpu_quota) {
        // Compare the numbers as given, without the percent sign stored
        // with them.
        char first[256];
        snprintf(first, sizeof first, "%s", assignment_value(ul->cpu_quota));
        size_t n = strlen(first);
        if (n > 0 && first[n - 1] == '%') first[n - 1] = '\0';
        return perror_existing_limit(cpu_quota_name, first, text);
    }
    if (*text == '\0') return set_limit(&ul->cpu_quota, "", cpu_quota_property);
    if (is_valid_number(text)) {
        // systemd takes a percentage with a single percent sign ("50%");
        // a doubled sign is refused as an invalid quota.
        char value[256];
        snprintf(value, sizeof value, "%s%%", text);
        return set_limit(&ul->cpu_quota, value, cpu_quota_property);
    }
    fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n", cpu_quota_name, text);
    return -1;
}

int ul_set_memory_limit(UserLimits *ul, const char *text) {
    if (!(cg_support & CG_MEMORY)) {
        fprintf(stderr, "Memory limit is not supported on this OS configuration\n");
        return -1;
    }
    if (ul->memory_limit)
        return perror_existing_limit(memory_name, assignment_value(ul->memory_limit), text);
    if (is_valid_number(text)) return set_limit(&ul->memory_limit, text, memory_property);
    fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n", memory_name, text);
    return -1;
}

int ul_add_blk_io_read_limit(UserLimits *ul, const char *text) {
    return add_blk_io_limit_from_option(&ul->blk_io_read, text, blk_io_read_property);
}

int ul_add_blk_io_write_limit(UserLimits *ul, const char *text) {
    return add_blk_io_limit_from_option(&ul->blk_io_write, text, blk_io_write_property);
}

int get_blk_io_limit(const char *text, char *out) {
    char work[4096];
    snprintf(work, sizeof work, "%s", text);
    static const char separators[] = "\r\n\t ";
    size_t name_len = strcspn(work, separators);
    char *value = work + name_len;
    value += strspn(value, separators);
    work[name_len] = '\0';

    char *path = get_blk_io_dev_path_by_name(0, work);
    if (!path) return -1;
    int rc = 0;
    if (is_valid_number(value)) {
        snprintf(out, 4096, "%s %s", path, value);
    } else {
        char label[4096 + 32];
        snprintf(label, sizeof label, "speed for BlkIO device %s", path);
        fprintf(stderr, "No or invalid value for %s, expected a number: '%s'\n", label, value);
        rc = -1;
    }
    free(path);
    return rc;
}

int add_blk_io_limit(PropertyList *list, const char *entry, const char *name) {
    if (*entry) {
        const char *blank = strchr(entry, ' ');
        size_t dev_len = blank ? static_cast<size_t>(blank - entry) : strlen(entry);
        size_t name_len = strlen(name);
        for (uint64_t i = 0; i < list->count; i++) {
            const char *s = list->items[i];
            if (strncmp(s, name, name_len) != 0 || s[name_len] != '=') continue;
            const char *dev = s + name_len + 1;
            if (strncmp(dev, entry, dev_len) != 0 || dev[dev_len] != ' ') continue;
            char label[4096 + 16];
            snprintf(label, sizeof label, "BlkIO device %.*s", static_cast<int>(dev_len), entry);
            return perror_existing_limit(label, dev + dev_len + 1, blank ? blank + 1 : "");
        }
    }
    if (str_list_reserve(list) != 0) {
        perror("Memory allocation failed");
        return -1;
    }
    if (set_limit(&list->items[list->count], entry, name) != 0) return -1;
    list->count++;
    return 0;
}

int get_vhosts_optarg(const char *option, char **device, char **seen, const char *value,
                      char **out) {
    *out = nullptr;
    if (!*device) {
        *device = get_vhosts_blk_io_dev_name(0);
        if (!*device) return -1;
    }
    char text[4096];
    int n = snprintf(text, sizeof text, "%s %s", *device, value);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        fprintf(stderr, "Too long value for option --%s\n", option);
        return -1;
    }
    if (*seen) {
        if (strcmp(*seen, text) == 0) {
            fprintf(stderr, "Skip same limit --%s %s\n", option, value);
            return 0;
        }
        fprintf(stderr, "Fail to set two different limits via --%s\n", option);
        return -1;
    }
    *seen = strdup(text);
    if (!*seen) {
        perror("Memory allocation failed");
        return -1;
    }
    *out = *seen;
    return 0;
}
