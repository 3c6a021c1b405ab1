/*
 * Reads configuration files of "NAME value" lines into a conf_table and serves lookups from it,
 * with a process-wide table loaded on first use and compile-time defaults as fallback. conf_set_r
 * appends or replaces entries and marks the table unsorted; conf_finalize_r sorts by name, and
 * conf_get_r then uses binary search, or a linear scan while unsorted. vrmConfGet loads the global
 * table through autoprepend; vrmConfGetByIndex caches each value found by index, and the default
 * variants fall back to theVrmConfDefauls at the same index as theVrmConfNames.
 */
#include "common/config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cleanup.h"
#include "common/logging.h"
#include "common/text.h"

// Indexed in step with theVrmConfDefauls: the value at an index is the default for the name at
// that index.
const char *const theVrmConfNames[VRM_CONF_COUNT] = {
    "_MIN_POSSIBLE_VRM_CONF_VAR_NAME",
    "QARNO_MAILNAMES_D",
    "RBLSMTPD",
    "CLIENT_PHP_BIN",
    "LIB_CRYPTO_PATH",
    "LIB_SSL_PATH",
    "AWSTATS_DOC_D",
    "AWSTATS_TOOLS_D",
    "AWSTATS_BIN_D",
    "AWSTATS_ETC_D",
    "MAILMAN_VAR_D",
    "MAILMAN_ROOT_D",
    "PGSQL_DATA_D",
    "PGSQL_BIN_D",
    "MYSQL_BIN_D",
    "MYSQL_VAR_D",
    "WEB_STAT",
    "DUMP_D",
    "DUMP_TMP_D",
    "NAMED_RUN_ROOT_D",
    "HTTPD_BIN",
    "HTTPD_SERVICE",
    "HTTPD_LOG_D",
    "HTTPD_INCLUDE_D",
    "HTTPD_CONF_D",
    "HTTPD_VHOSTS_D",
    "MYSQL_SOCKET",
    "SA_MAX_MAIL_SIZE",
    "SNI_SUPPORT",
    "PRODUCT_ROOT_D",
    "_MAX_POSSIBLE_VRM_CONF_VAR_NAME",
};

const char *const theVrmConfDefauls[VRM_CONF_COUNT] = {
    "_MIN_POSSIBLE_VRM_CONF_VAR_VALUE",
    "/var/qmail/mailnames",
    "/usr/sbin/rblsmtpd",
    "/usr/local/vrm/bin/php-cli",
    "/lib/libcrypto.so",
    "/lib/libssl.so",
    "/usr/share/awstats/wwwroot",
    "/usr/share/awstats/tools",
    "/usr/share/awstats/wwwroot/cgi-bin",
    "/etc/awstats",
    "/var/lib/mailman",
    "/usr/lib/mailman",
    "/var/lib/pgsql/data",
    "/usr/bin",
    "/usr/bin",
    "/var/lib/mysql",
    "/usr/bin/webalizer",
    "/var/lib/vrm/dumps",
    "/tmp",
    "/var/named/chroot",
    "/usr/sbin/httpd",
    "httpd",
    "/var/log/httpd",
    "/etc/httpd/conf.d",
    "/etc/httpd/conf",
    "/var/www/vhosts",
    "/var/lib/mysql/mysql.sock",
    "256000",
    "true",
    "/usr/local/vrm",
    "_MAX_POSSIBLE_VRM_CONF_VAR_VALUE",
};

namespace {

// Priority of the reader's own complaints: facility user, level warning.
// The utility's console logging never prints it, so a broken file passes
// silently and the defaults apply.
constexpr int kWarnUser = 12;
constexpr int kError = 3;
constexpr uint64_t kFirstCapacity = 20;

// Loaded once, never freed: every value handed out stays valid.
conf_table *theVrmConfHash = nullptr;
// Values already looked up, by index; a null slot means not yet found.
const char *theVrmConfArray[VRM_CONF_COUNT];
int arrayInitialized = 0;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// Nulls the cache only the first time it is called.
void clear_cache() {
    if (arrayInitialized) return;
    for (auto &slot : theVrmConfArray) slot = nullptr;
    arrayInitialized = 1;
}

}  // namespace

// Orders entries by name alone, for qsort and bsearch.
int cmp_conf(const void *a, const void *b) {
    return std::strcmp(static_cast<const conf_entry *>(a)->name,
                       static_cast<const conf_entry *>(b)->name);
}

// On first use allocates kFirstCapacity zeroed entries; later calls make sure one free slot
// exists, so conf_set_r can append without checking.
int conf_init_r(conf_table *table) {
    if (!table) {
        errno = EINVAL;
        return -1;
    }
    if (!table->entries) {
        table->entries = static_cast<conf_entry *>(std::calloc(kFirstCapacity, sizeof(conf_entry)));
        if (!table->entries) {
            errno = ENOMEM;
            return -1;
        }
        table->capacity = kFirstCapacity;
        table->count = 0;
        table->sorted = 1;
        return 0;
    }
    if (table->count < table->capacity) return 0;
    // Capacity 20 with 20 entries becomes 40.
    uint64_t want = table->capacity * 2;
    // Covers a capacity too small to double into room, such as 0, by growing to count plus
    // kFirstCapacity.
    if (want < table->count + 1) want = table->count + kFirstCapacity;
    void *grown = nullptr;
    // Refuses a size whose byte count would overflow size_t, reported as ENOMEM.
    if (want <= SIZE_MAX / sizeof(conf_entry))
        grown = std::realloc(table->entries, want * sizeof(conf_entry));
    if (!grown) {
        qarno_log(kWarnUser, "Unable to read configuration: %s", std::strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    table->entries = static_cast<conf_entry *>(grown);
    // Zeroes the new slots as calloc did for the first ones.
    std::memset(table->entries + table->capacity, 0,
                (want - table->capacity) * sizeof(conf_entry));
    table->capacity = want;
    return 0;
}

int conf_set_r(const char *name, const char *value, conf_table *table) {
    if (!name || !value) {
        errno = EINVAL;
        return -1;
    }
    if (conf_init_r(table) != 0) return -1;
    // Both strings are copied before the search, so the table never points at the caller's memory;
    // on a replace the unused name copy is freed by its owner.
    CString name_copy(strdup(name));
    CString value_copy(strdup(value));
    if (!name_copy || !value_copy) {
        qarno_log(kWarnUser, "Unable to form configuration: %s", std::strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    // A name set again replaces its value, so a later line of a file wins.
    for (uint64_t i = 0; i < table->count; ++i) {
        conf_entry &e = table->entries[i];
        if (std::strcmp(e.name, name_copy.get()) == 0) {
            std::free(e.value);
            e.value = value_copy.release();
            return 0;
        }
    }
    table->entries[table->count++] = conf_entry{name_copy.release(), value_copy.release()};
    // Unsorted until conf_finalize_r, so conf_get_r falls back to the linear scan.
    table->sorted = 0;
    return 0;
}

void conf_finalize_r(conf_table *table) {
    if (!table || table->sorted) return;
    if (table->count > 1) std::qsort(table->entries, table->count, sizeof(conf_entry), cmp_conf);
    table->sorted = 1;
}

const char *conf_get_r(const char *name, const conf_table *table) {
    if (!name || !table || table->count == 0) return nullptr;
    if (table->sorted) {
        // bsearch only reads the key, and cmp_conf looks at the name alone.
        conf_entry key{const_cast<char *>(name), nullptr};
        auto *hit = static_cast<const conf_entry *>(
            std::bsearch(&key, table->entries, table->count, sizeof(conf_entry), cmp_conf));
        return hit ? hit->value : nullptr;
    }
    for (uint64_t i = 0; i < table->count; ++i)
        if (std::strcmp(table->entries[i].name, name) == 0) return table->entries[i].value;
    return nullptr;
}

int conf_read_file_r(const char *path, conf_table *table) {
    if (conf_init_r(table) != 0) return -1;
    // The "e" mode opens the stream close-on-exec.
    File f(std::fopen(path, "re"));
    if (!f) {
        int err = errno;
        qarno_log(kWarnUser, "unable to open configuration file %s: %s\n", path,
                  std::strerror(err));
        errno = err;
        return -1;
    }
    char *line_buf = nullptr;
    size_t line_size = 0;
    // getline may move the buffer: the owner takes it once reading ends.
    ScopeExit release_line([&] { std::free(line_buf); });
    while (getline(&line_buf, &line_size, f.get()) != -1) {
        char *s = line_buf;
        while (is_space(*s)) ++s;
        if (*s == '\0' || *s == '#') continue;
        char *name_end = s;
        while (is_name_char(*name_end)) ++name_end;
        // A name must be followed by a blank, so "NAME=value" is logged and that line skipped
        // without failing the read.
        if (name_end == s || !is_space(*name_end)) {
            qarno_log(kWarnUser,
                      "Invalid variable definition %s\nExpected a space after variable name\n", s);
            continue;
        }
        char *value = name_end;
        while (is_space(*value)) ++value;
        if (*value == '\0' || *value == '#') {
            qarno_log(kWarnUser, "Invalid variable definition %s\nExpected a value", s);
            continue;
        }
        *name_end = '\0';
        // A '#' anywhere in the value starts a comment, so values cannot contain '#'.
        char *value_end = std::strchr(value, '#');
        if (!value_end) value_end = value + std::strlen(value);
        while (value_end > value && is_space(value_end[-1])) --value_end;
        *value_end = '\0';
        // Running out of memory aborts the whole read, unlike a malformed line.
        if (conf_set_r(s, value, table) != 0) return -1;
    }
    // Taken before the stdio calls below can change errno.
    int err = errno;  // what stopped getline, should it be a failure
    bool whole = std::feof(f.get()) && !std::ferror(f.get());
    conf_finalize_r(table);
    if (whole) return 0;
    // A read error that left errno at 0 is still reported as a failure.
    if (err == 0) err = EIO;
    qarno_log(kWarnUser, "Unable to read configuration file: %s", std::strerror(err));
    errno = err;
    return -1;
}

// Frees the table struct too, so it suits only a table allocated on the heap, as autoprepend's is.
void conf_free_r(conf_table *table) {
    if (!table) return;
    for (uint64_t i = 0; i < table->count; ++i) {
        std::free(table->entries[i].name);
        std::free(table->entries[i].value);
    }
    std::free(table->entries);
    std::free(table);
}

// Loads the global table once; on failure theVrmConfHash stays null, so the next lookup tries
// again, and the default getters return compile-time values meanwhile.
int autoprepend() {
    if (theVrmConfHash) return 0;
    clear_cache();
    auto *table = static_cast<conf_table *>(std::calloc(1, sizeof(conf_table)));
    if (!table) {
        qarno_log(kError, "Not enough memory to allocate Qarno runtime configuration structure");
        return -1;
    }
    if (conf_read_file_r(VRM_CONF_PATH, table) != 0) {
        int err = errno;
        conf_free_r(table);
        errno = err;
        return -1;
    }
    theVrmConfHash = table;
    return 0;
}

const char *vrmConfGet(const char *name) {
    if (!theVrmConfHash && autoprepend() != 0) return nullptr;
    return conf_get_r(name, theVrmConfHash);
}

// Only values found are cached; a name missing from the file is looked up again on each call.
const char *vrmConfGetByIndex(unsigned index) {
    if (index >= VRM_CONF_COUNT) return nullptr;
    clear_cache();
    if (theVrmConfArray[index]) return theVrmConfArray[index];
    const char *value = vrmConfGet(theVrmConfNames[index]);
    if (value) theVrmConfArray[index] = value;
    return value;
}

const char *vrmConfGetDefaultByIndex(unsigned index) {
    if (index >= VRM_CONF_COUNT) return nullptr;
    // Falls back to the compile-time value at the same index when the file does not set it.
    const char *value = vrmConfGetByIndex(index);
    return value ? value : theVrmConfDefauls[index];
}

const char *vrmConfGetDefault(const char *name) {
    if (!name) return nullptr;
    // Linear match of name against theVrmConfNames; a name not among them is logged and gives
    // null.
    for (unsigned i = 0; i < VRM_CONF_MAX_INDEX; ++i)
        if (std::strcmp(theVrmConfNames[i], name) == 0) return vrmConfGetDefaultByIndex(i);
    qarno_log(kError, "variable '%s' was found neither in %s, nor in compile-time defaults", name,
              VRM_CONF_PATH);
    return nullptr;
}
