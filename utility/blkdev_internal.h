// The steps of block device discovery that utility/blkdev.cc builds its
// operations from: the diagnostic, the queue check and the name lookup of a
// "maj:min" device. Only utility/blkdev.cc and its tests use them.
#pragma once

// Unless quiet: "Failed to detect BlkIO device, " + the message on stderr,
// ending in " returned error: <text of the current errno>" when with_error
// is non-zero.
void blkio_perror(int quiet, int with_error, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// 0 when device ("maj:min") has a queue, else -1. A missing queue is
// reported only when path (what the device was looked up for) is given.
int check_blk_io_dev_scheduler(int quiet, const char *device, const char *path);

// Kernel name of device ("maj:min") from its /dev/block/ link, as a new
// owned string, or null (reported).
char *get_dev_name(int quiet, const char *device);
