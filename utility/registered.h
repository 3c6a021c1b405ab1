// The services the panel lists as registered with the Resource Controller
// (register_service --list), and the --show-services report.
#pragma once

#include <cstddef>

#include "common/json.h"

struct register_service_db_service {
    const char *name;  // points into the parser's decoded text
    int with_resource_controller;
    int is_running;
};

struct register_service_db_object {
    size_t services_count;
    size_t services_capacity;
    register_service_db_service *services;
};

typedef int (*service_callback)(const char *name);

// Calls callback for every listed service with the Resource Controller.
// With continue_on_error every one is visited and the last failure is
// returned; otherwise the first failure stops the walk. 0 when all
// succeeded, the utility's status when it failed, -1 for parse or memory
// failures (reported).
int for_all_services(service_callback callback, int continue_on_error);

register_service_db_object *create_register_service_db_object(sj_parser *parser);
// 0, or the parser's error code.
int parse_register_service_db_object(sj_parser *parser, register_service_db_object *object);
void free_register_service_db_object_fields(sj_parser *parser, register_service_db_object *object);
void free_register_service_db_object(sj_parser *parser, register_service_db_object *object);
// Calls callback for every parsed service with the Resource Controller, in
// order, as for_all_services does once the listing has been parsed.
int walk_register_service_db_object(const register_service_db_object *object,
                                    service_callback callback, int continue_on_error);

// Callback of --show-services: adds one service object to the document the
// action prints at its end; 0, or -1 when memory ran out (reported).
int print_service(const char *name);
// The --show-services action; its exit status.
int show_services_action();

// Callback of --verify-services: looks at one listed service's main process
// (systemctl show -p MainPID, /proc/PID/maps) and adds its object to the
// document; a running service whose main process does not match its
// drop-in (the library loaded exactly when the drop-in is there, and not a
// replaced copy) needs a restart and is named on stderr. 0, or -1 when it
// could not be looked at (reported).
int verify_service(const char *name);
// The read-only --verify-services action: one line of JSON with every
// listed service's name, "running", "drop_in" and "library" ("loaded",
// "absent" or "stale"). Its exit status: 1 when a running service does not
// match, or a service or the listing could not be read.
int verify_services_action();
