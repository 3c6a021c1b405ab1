// What only utility/systemctl.cc and its tests use.
#pragma once

// The major version in the output of "systemctl --version": the number
// after "systemd " at the very start, ended by a blank, a newline or the
// end of the text. 0 for anything else (null included).
int systemd_version_parse(const char *text);

// Where text (may be null) holds systemd's answer that it ignored an
// assignment ("... is deprecated, ignoring assignment", "... has been
// removed ..."), or null.
const char *systemd_ignored_assignment(const char *text);
