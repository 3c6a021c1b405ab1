// The MD5 digest against the test suite of RFC 1321, and a message fed in
// pieces that cross block boundaries.
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Digests message and returns it as 32 lowercase hex digits, feeding it to md5_update in pieces of
// piece bytes, the last piece shorter when size is not a multiple.
std::string Hex(const std::string &message, size_t piece = 0) {
    Md5 md5;
    md5_init(&md5);
    // A piece of 0 becomes size + 1, so the loop makes one update with the whole message; an empty
    // message gets no update at all.
    if (piece == 0) piece = message.size() + 1;
    for (size_t at = 0; at < message.size(); at += piece)
        md5_update(&md5, message.data() + at, std::min(piece, message.size() - at));
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_final(&md5, digest);
    char hex[2 * MD5_DIGEST_SIZE + 1];
    // Each snprintf writes two digits and a NUL that the next pair overwrites; the last NUL ends
    // the string.
    for (int i = 0; i < MD5_DIGEST_SIZE; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

TEST(Md5, TestSuiteOfTheRfc) {
    const struct {
        std::string message, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Hex(c.message), c.digest) << c.message;
        // With 55, the 80-byte case goes in as 55 then 25 bytes, so the second update completes a
        // 64-byte block and keeps 16.
        for (size_t piece : {1, 3, 55, 64})
            EXPECT_EQ(Hex(c.message, piece), c.digest) << c.message << " in pieces of " << piece;
    }
}

}  // namespace
