// The Resource Controller's switch: it is on exactly while the flag file
// exists. Only existence counts; the file is empty.
#pragma once

#include "common/flag_file_path.h"

// True while the flag file exists.
bool flag_file_exists();
