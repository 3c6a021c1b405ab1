// Where the package installs the setuid interposition library: the path the
// drop-ins of registered services preload, and the one looked for in the
// memory maps of their main processes.
#pragma once

#define PRELOAD_LIB_PATH "/usr/lib64/kv/libqarno_setuid.so"
