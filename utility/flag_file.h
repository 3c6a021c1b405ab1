// The Resource Controller's switch: it is on exactly while the flag file
// exists. Only existence counts; the file is empty.
#pragma once

#define LUMIVOR_FLAG_FILE "/var/lib/qarno/lumivor/lumivor-enable"

// True while the flag file exists.
bool flag_file_exists();
