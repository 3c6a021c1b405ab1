#include "utility/registered.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cleanup.h"
#include "common/json_escape.h"
#include "utility/service_check.h"
#include "utility/services.h"
#include "utility/systemctl.h"
#include "utility/systemd_tools.h"

namespace {

void *hook_malloc(sj_parser *p, size_t size) {
    return p->funcs.malloc_func(p->funcs.ctx, size);
}
void *hook_realloc(sj_parser *p, void *ptr, size_t size) {
    return p->funcs.realloc_func(p->funcs.ctx, ptr, size);
}
void hook_free(sj_parser *p, void *ptr) { p->funcs.free_func(p->funcs.ctx, ptr); }

// Walks one object of the listing: read_value(key) reads or skips the
// value of each key. Both objects of the schema have a required field, so
// an empty one is missing it. 0 or the parser's error.
template <class ReadValue>
int parse_object(sj_parser *p, ReadValue read_value) {
    if (sj_parse_object_start(p) != 0) return p->error;
    if (sj_parse_object_end_if_empty(p)) return sj_fail(p, SJ_ERR_MISSING_FIELDS);
    for (;;) {
        const char *key = sj_parse_object_key(p);
        if (!key || p->error) return p->error;
        read_value(key);
        if (p->error) return p->error;
        int end = sj_parse_object_next(p);
        if (p->error) return p->error;
        if (end == 1) return 0;
    }
}

// Reads one service object into svc (zeroed by the caller). 0 or the error.
int parse_service(sj_parser *p, register_service_db_service *svc) {
    bool have_name = false;
    int rc = parse_object(p, [&](const char *key) {
        if (strcmp(key, "name") == 0) {
            svc->name = sj_parse_string(p);
            have_name = svc->name != nullptr;
        } else if (strcmp(key, "with_resource_controller") == 0) {
            svc->with_resource_controller = sj_parse_boolean(p);
        } else if (strcmp(key, "is_running") == 0) {
            svc->is_running = sj_parse_boolean(p);
        } else {
            sj_skip_value(p);
        }
    });
    if (rc != 0) return rc;
    if (!have_name) return sj_fail(p, SJ_ERR_MISSING_FIELDS);
    return 0;
}

// Reads the "services" array. The array grows one slot at a time: the
// panel lists a handful of services, and each slot costs a realloc only
// while the list is longer than any seen before in this object.
int parse_services(sj_parser *p, register_service_db_object *obj) {
    // A repeated "services" key replaces what the earlier one gave.
    obj->services_count = 0;
    if (sj_parse_array_start(p) != 0) return p->error;
    if (sj_parse_array_end_if_empty(p)) return 0;
    size_t n = 0;
    for (;;) {
        if (n == obj->services_capacity) {
            void *grown =
                hook_realloc(p, obj->services, (obj->services_capacity + 1) * sizeof *obj->services);
            if (!grown) {
                obj->services_count = n;
                return sj_fail(p, SJ_ERR_NO_MEMORY);
            }
            obj->services = static_cast<register_service_db_service *>(grown);
            obj->services_capacity++;
        }
        register_service_db_service *svc = &obj->services[n];
        memset(svc, 0, sizeof *svc);
        if (parse_service(p, svc) != 0) {
            obj->services_count = n;
            return p->error;
        }
        n++;
        int end = sj_parse_array_next(p);
        if (p->error) {
            obj->services_count = n;
            return p->error;
        }
        if (end == 1) break;
    }
    obj->services_count = n;
    return 0;
}

// The --show-services document between its brackets, as it grows.
bool is_first = true;
std::string shown_services;

}  // namespace

register_service_db_object *create_register_service_db_object(sj_parser *parser) {
    void *mem = hook_malloc(parser, sizeof(register_service_db_object));
    if (!mem) return nullptr;
    register_service_db_object *obj = static_cast<register_service_db_object *>(mem);
    obj->services_count = 0;
    obj->services_capacity = 0;
    obj->services = nullptr;
    return obj;
}

int parse_register_service_db_object(sj_parser *p, register_service_db_object *obj) {
    bool have_services = false;
    int rc = parse_object(p, [&](const char *key) {
        if (strcmp(key, "services") == 0) {
            have_services = true;
            parse_services(p, obj);
        } else {
            sj_skip_value(p);
        }
    });
    if (rc != 0) return rc;
    if (!have_services) return sj_fail(p, SJ_ERR_MISSING_FIELDS);
    return 0;
}

void free_register_service_db_object_fields(sj_parser *parser, register_service_db_object *obj) {
    if (!obj) return;
    if (obj->services) hook_free(parser, obj->services);
    obj->services = nullptr;
    obj->services_count = 0;
    obj->services_capacity = 0;
}

void free_register_service_db_object(sj_parser *parser, register_service_db_object *obj) {
    if (!obj) return;
    free_register_service_db_object_fields(parser, obj);
    hook_free(parser, obj);
}

int for_all_services(service_callback callback, int continue_on_error) {
    char *argv[] = {const_cast<char *>(REGISTER_SERVICE_PATH), const_cast<char *>("--list"),
                    nullptr};
    char *captured = nullptr;
    int rc = ul_run_panel_helper(&captured, argv);
    // Declared in this order so that they are released in the reverse one:
    // the record, the parser, then the text both point into.
    CString out(captured);
    if (rc != 0) return rc;
    // Only errors raised from here on may reach the reports below.
    errno = 0;
    // A run that produced no readable output at all is a document without
    // its object, not a memory failure.
    if (!out) out.reset(strdup(""));
    Owner<sj_parser, sj_free_parser> parser(out ? sj_create_parser(out.get(), nullptr) : nullptr);
    if (!parser) {
        perror("Memory allocation failed");
        return -1;
    }
    register_service_db_object *obj = create_register_service_db_object(parser.get());
    // The record goes back through the hooks of the parser that allocated it.
    ScopeExit release_obj([&] { free_register_service_db_object(parser.get(), obj); });
    if (!obj) {
        perror("Memory allocation failed");
        return -1;
    }
    // Only errors raised while parsing should reach the error text.
    errno = 0;
    if (parse_register_service_db_object(parser.get(), obj) != 0) {
        fprintf(stderr, "Failed to parse output from %s: %s\n", REGISTER_SERVICE_PATH,
                sj_parser_strerror(parser.get()));
        return -1;
    }

    return walk_register_service_db_object(obj, callback, continue_on_error);
}

int walk_register_service_db_object(const register_service_db_object *obj,
                                    service_callback callback, int continue_on_error) {
    int result = 0;
    for (size_t i = 0; i < obj->services_count; i++) {
        const register_service_db_service &svc = obj->services[i];
        if (!svc.with_resource_controller) continue;
        int r = callback(svc.name);
        if (r != 0) {
            result = r;
            if (!continue_on_error) break;
        }
    }
    return result;
}

int print_service(const char *name) {
    shown_services += is_first ? "" : ", ";
    is_first = false;
    // The name comes from the panel's listing, where JSON escapes may have
    // put quotes, backslashes or control characters into it.
    CString escaped(json_escape_dup(name));
    if (!escaped) {
        perror("Memory allocation failed");
        return -1;
    }
    shown_services += "{\"name\": \"";
    shown_services += escaped.get();
    shown_services += "\", \"is_enabled\": ";
    shown_services += is_preload_enabled(name) == 1 ? "true}" : "false}";
    return 0;
}

int show_services_action() {
    // The document is printed only once it is whole: the listing runs a
    // helper that may fail or be killed half-way.
    shown_services.clear();
    is_first = true;
    int rc = for_all_services(print_service, 0);
    fputs(("{\"services\": [" + shown_services + "]}\n").c_str(), stdout);
    fflush(stdout);
    return rc != 0 ? 1 : 0;
}

namespace {

// The document of --verify-services while it is assembled, and whether a
// running service did not match its drop-in.
struct Verification {
    std::string services;
    bool first = true;
    bool mismatch = false;
    bool failed = false;
};
Verification verification;

// Why a running service needs a restart, for the line on stderr; null when
// its main process matches its drop-in. (A listed service without a
// drop-in while the Resource Controller is on needs registering, not a
// restart: the report shows "drop_in" false for it.)
const char *mismatch_reason(bool drop_in, int state) {
    if (state == PRELOAD_STALE) return "its main process runs a replaced copy of the library";
    if (drop_in && state != PRELOAD_LOADED)
        return "its main process runs without the library that its drop-in preloads";
    if (!drop_in && state == PRELOAD_LOADED)
        return "its main process still runs with the library, though its drop-in is gone";
    return nullptr;
}

}  // namespace

int verify_service(const char *name) {
    Verification &v = verification;
    CString escaped(json_escape_dup(name));
    if (!escaped) {
        perror("Memory allocation failed");
        return -1;
    }
    pid_t pid = 0;
    if (service_main_pid(name, &pid) != 0) {
        v.failed = true;
        return -1;
    }
    const bool drop_in = is_preload_enabled(name) == 1;
    int state = PRELOAD_ABSENT;
    if (pid != 0) {
        // A service started a moment ago may not have loaded it yet.
        state = preload_state_settled(pid, drop_in);
        if (state < 0) {
            if (errno == ENOENT || errno == ESRCH) {
                // It ended between the two looks: it does not run now.
                pid = 0;
                state = PRELOAD_ABSENT;
            } else {
                fprintf(stderr, "Can't read '/proc/%d/maps': %s\n", static_cast<int>(pid),
                        strerror(errno));
                v.failed = true;
                state = PRELOAD_ABSENT;
            }
        }
    }
    if (pid != 0) {
        if (const char *reason = mismatch_reason(drop_in, state)) {
            fprintf(stderr, "Service '%s' (pid %d) needs a restart: %s\n", name,
                    static_cast<int>(pid), reason);
            v.mismatch = true;
        }
    }
    v.services += v.first ? "" : ", ";
    v.first = false;
    v.services += "{\"name\": \"";
    v.services += escaped.get();
    v.services += "\", \"running\": ";
    v.services += pid != 0 ? "true" : "false";
    v.services += ", \"drop_in\": ";
    v.services += drop_in ? "true" : "false";
    v.services += ", \"library\": \"";
    v.services += preload_state_name(state);
    v.services += "\"}";
    return 0;
}

int verify_services_action() {
    verification = Verification();
    // Every service is looked at, whatever one of them gives.
    int rc = for_all_services(verify_service, 1);
    fputs(("{\"services\": [" + verification.services + "]}\n").c_str(), stdout);
    fflush(stdout);
    return rc != 0 || verification.failed || verification.mismatch ? 1 : 0;
}
