// The --apply action: brings the hosting users' slices to the limits the
// limits file asks for (apply/limits_file.h), changing only the users whose
// slice differs.
#pragma once

// Reads the limits file (a refused file changes nothing: exit status 1),
// computes the desired limits of every hosting user (primary group vrmcln)
// that has a [User] section or gets [Defaults], or of the one user given
// (user non-null), reads what their slices hold with one systemctl show
// per batch of slices, and changes each differing user as --set-limits
// does; then reads the changed slices back. Unless dry_run, which changes
// nothing. Prints one line of JSON on stdout:
// {"dry_run": B, "changed": [{"user", "uid", "limits": {PROPERTY: {"old",
// "new"}}}], "unchanged": N, "skipped": [{"user", "reason"}], "failed":
// [{"user", "uid", "error"}]}. Returns the exit status: 0 when every change
// took effect, 1 otherwise.
int apply_action(const char *user, int dry_run);
