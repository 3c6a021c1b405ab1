// The limits file: the desired limits of the hosting users, read from
// /etc/lumivor/limits.conf and then /etc/lumivor/limits.d/*.conf in lexical
// order, in systemd's INI syntax. [Defaults] holds the limits of every
// hosting user, [Plan NAME] a named set, [User NAME] one user with Plan=NAME
// and its own lines. Keys are the names of the --set-limits options; a
// later file overrides a key of an earlier one, as systemd's drop-ins do.
//
// Reading is strict: an unknown section or key, a key given twice in one
// section of one file, a plan that does not exist, or a file or directory
// that root does not own alone is refused as "FILE:LINE: message" on
// stderr (line 0 for the file as a whole). The values are judged later, by
// apply/desired.h, because only the host can judge them.
#pragma once

#include <map>
#include <string>

#define LIMITS_FILE_PATH "/etc/lumivor/limits.conf"
#define LIMITS_DIR_PATH "/etc/lumivor/limits.d"

// One Key=value line and where it was read.
struct LimitLine {
    std::string key;    // the option name, "cpu-quota"
    std::string value;  // trimmed
    std::string file;
    unsigned line = 0;
};

// The lines of one section after every file was read, by the key's
// identity: the key itself, or for a per-device key ("blk-io-read") the key,
// a blank and the device, so that each device has a line of its own.
using LimitSection = std::map<std::string, LimitLine>;

struct LimitsFile {
    bool has_defaults = false;
    LimitSection defaults;
    std::map<std::string, LimitSection> plans;
    // A user's section; its "Plan" line, if any, names the plan.
    std::map<std::string, LimitSection> users;
};

// Reads the limits file and the limits.d directory into out. 0; 1 when
// there is neither (said on stderr); -1 after "FILE:LINE: message" on
// stderr for a file that is refused.
int limits_file_read(LimitsFile *out);

// Takes the text of one file named name (for messages) into out, over what
// earlier files gave; 0, or -1 after "name:LINE: message". The plans named
// are checked by limits_file_check_plans once every file is in.
int limits_file_parse(const char *name, const char *text, LimitsFile *out);
// 0 when every Plan= line names a plan of some file; -1 after the message
// for the first that does not.
int limits_file_check_plans(const LimitsFile &file);
// 1 when key takes one entry per device ("device value").
int limits_key_per_device(const std::string &key);
