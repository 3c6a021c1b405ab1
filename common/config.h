// The panel's product configuration "/etc/vrm/vrm.conf" ("NAME value" per
// line), read lazily into a table of name/value pairs, and the general
// table operations it is built on.
#pragma once

#include <cstdint>

#define VRM_CONF_PATH "/etc/vrm/vrm.conf"

// One variable; both strings are heap copies owned by the table.
struct conf_entry {
    char *name;
    char *value;
};

// A table of variables. All fields 0 is a valid empty table (its array is
// made at the first addition); conf_free_r releases the record itself, so a
// table given to it must come from malloc/calloc.
struct conf_table {
    conf_entry *entries;
    uint64_t capacity;
    uint64_t count;
    int sorted;  // 1 while entries are in strcmp order of their names
};

// Rows of theVrmConfNames: the sentinels, the count, and the one variable
// the utility reads (the directory of the virtual hosts' roots).
constexpr unsigned VRM_CONF_MIN_INDEX = 0;
constexpr unsigned VRM_CONF_MAX_INDEX = 30;
constexpr unsigned VRM_CONF_COUNT = 31;
constexpr unsigned VRM_CONF_HTTPD_VHOSTS_D = 25;

// Names and compiled-in defaults of the known variables; rows 0 and 30 are
// sentinels around the 29 real ones.
extern const char *const theVrmConfNames[VRM_CONF_COUNT];
extern const char *const theVrmConfDefauls[VRM_CONF_COUNT];

// strcmp of the names of two conf_entry records (qsort/bsearch order).
int cmp_conf(const void *a, const void *b);
// Makes room for one more entry: 0, or -1 with errno ENOMEM.
int conf_init_r(conf_table *table);
// Stores copies of name and value (a known name takes the new value):
// 0, or -1 with errno ENOMEM.
int conf_set_r(const char *name, const char *value, conf_table *table);
// Sorts the entries by name unless they already are.
void conf_finalize_r(conf_table *table);
// The value stored for name (owned by the table), or null.
const char *conf_get_r(const char *name, const conf_table *table);
// Adds every variable of the file: 0 when the whole file was read, -1
// otherwise (errno as the failing step left it; what was read stays).
int conf_read_file_r(const char *path, conf_table *table);
// Frees all names, values, the array and the record; null is ignored.
void conf_free_r(conf_table *table);

// 0 when the product configuration is loaded (now or before), -1 when it
// cannot be; a failed load is retried by the next lookup.
int autoprepend();
// The value from the file, or null (no such variable, file not loadable).
const char *vrmConfGet(const char *name);
// vrmConfGet for the variable of that index, cached; null for an index
// above 30.
const char *vrmConfGetByIndex(unsigned index);
// The value from the file, else the compiled-in default; null only for an
// index above 30.
const char *vrmConfGetDefaultByIndex(unsigned index);
// As vrmConfGetDefaultByIndex for the known variable of that name; null
// (logged) for a name that is not known.
const char *vrmConfGetDefault(const char *name);
