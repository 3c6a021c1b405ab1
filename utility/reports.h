// The JSON reports for the panel: usable controllers, block devices that
// can be throttled, and the device holding the virtual hosts.
#pragma once

// Kernel name of the disk holding the virtual hosts directory (owned by
// the caller), or null; inside OpenVZ/Virtuozzo containers always null.
// Unless quiet, a null result is explained on stderr.
char *get_vhosts_blk_io_dev_name(int quiet);

// The report actions; each returns the program's exit status.
int features_report();
int blk_io_devs_report();
int vhosts_blk_io_dev_report();
