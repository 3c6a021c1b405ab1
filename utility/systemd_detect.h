// Whether the init process of this host is systemd.
#pragma once

// 1 when process 1 is systemd (by its name, its program path, or the
// target of the link its program path names), else 0. Failures also give
// 0; only a failing readlink of the program path is reported on stderr.
int is_systemd();
