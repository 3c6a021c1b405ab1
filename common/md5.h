// The MD5 digest (RFC 1321), for naming lock files after the paths they
// guard. Not for anything that needs a secure hash. Our own small copy: a
// crypto library pulled in for this alone costs every run of the program
// its loading and relocation, more CPU time than the rest of a
// --set-limits.
#pragma once

#include <cstddef>
#include <cstdint>

#define MD5_DIGEST_SIZE 16

// A digest in progress; md5_init starts it.
struct Md5 {
    uint32_t state[4];
    uint64_t length;        // bytes taken so far
    unsigned char block[64];  // the part of a block not yet processed
};

void md5_init(Md5 *md5);
// Takes size more bytes of the message.
void md5_update(Md5 *md5, const void *data, size_t size);
// Pads the message, writes its digest to digest and leaves md5 spent.
void md5_final(Md5 *md5, unsigned char digest[MD5_DIGEST_SIZE]);
