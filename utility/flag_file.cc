/*
 * Tests only whether the flag file's path exists, without opening or reading it.
 */
#include "utility/flag_file.h"

#include <unistd.h>

bool flag_file_exists() { return access(LUMIVOR_FLAG_FILE, F_OK) == 0; }
