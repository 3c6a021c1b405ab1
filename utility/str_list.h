// The growable list of owned strings behind PropertyList and BlkIoDevList:
// items (malloc'ed array of malloc'ed strings), count and capacity; all-zero
// is the empty list. It grows by exactly 10 zeroed slots at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

constexpr uint64_t kStrListStep = 10;

// Makes room for one more item. 0, or -1 when the array cannot grow (the
// list is unchanged).
template <class List>
int str_list_reserve(List *list) {
    if (list->count < list->capacity) return 0;
    const uint64_t capacity = list->capacity + kStrListStep;
    void *items = realloc(list->items, capacity * sizeof *list->items);
    if (!items) return -1;
    list->items = static_cast<char **>(items);
    memset(list->items + list->capacity, 0, kStrListStep * sizeof *list->items);
    list->capacity = capacity;
    return 0;
}

// Appends item, whose ownership passes to the list on success. 0 or -1.
template <class List>
int str_list_append(List *list, char *item) {
    if (str_list_reserve(list) != 0) return -1;
    list->items[list->count++] = item;
    return 0;
}

// Frees every item and the array; the list is empty again.
template <class List>
void str_list_free(List *list) {
    for (uint64_t i = 0; i < list->count; i++) free(list->items[i]);
    free(list->items);
    *list = List{};
}
