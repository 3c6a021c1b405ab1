/* The Resource Controller's flag file: on exactly while it exists. The
 * utility creates and removes it; the preload library only tests it. Plain
 * C, so that the library shares the path without any of the utility's code. */
#ifndef LUMIVOR_COMMON_FLAG_FILE_PATH_H
#define LUMIVOR_COMMON_FLAG_FILE_PATH_H

#define LUMIVOR_FLAG_FILE "/var/lib/qarno/lumivor/lumivor-enable"

#endif
