// Block devices for block-I/O bandwidth limits: which devices can carry a
// limit (those the kernel gives an I/O scheduler queue: whole disks, not
// partitions), whether a name under /dev/ is usable, and which disk holds
// a path. Every operation takes a quiet flag first: non-zero suppresses its
// "Failed to detect BlkIO device, ..." diagnostics (allocation failures are
// always reported).
#pragma once

#include <cstdint>

// Growable list of owned kernel device names ("sda"); grows by 10 zeroed
// slots. All-zero is the empty list.
struct BlkIoDevList {
    char **items;
    uint64_t count;
    uint64_t capacity;
};

// Makes list empty (null array, count and capacity 0) without freeing.
void init_blk_io_devs(BlkIoDevList *list);
// Frees every name and the array; list is empty again.
void free_blk_io_devs(BlkIoDevList *list);

// Appends the kernel names of all devices under /dev/block/ that have a
// queue, in directory order. 0 (also when /dev/block/ does not exist), or
// -1 after a reported failure; names appended so far stay in list.
int get_blk_io_devs(int quiet, BlkIoDevList *list);

// "/dev/" + name as a new owned string when it is a block device node, or
// a file on a whole disk with a queue; otherwise null (reported).
char *get_blk_io_dev_path_by_name(int quiet, const char *name);

// Kernel name of the whole disk holding path (directly, or as the parent
// of the partition holding it) as a new owned string, or null (reported).
char *get_blk_io_dev_name_by_path(int quiet, const char *path);
