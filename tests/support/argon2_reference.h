// Debian's libargon2 behind a name of our own: its header is also called
// argon2.h, so it is compiled in a library that never sees crypto/.
#ifndef KEYFERRY_TESTS_CRYPTO_ARGON2_REFERENCE_H
#define KEYFERRY_TESTS_CRYPTO_ARGON2_REFERENCE_H

#include <cstddef>
#include <cstdint>

// type: 0 Argon2d, 1 Argon2i, 2 Argon2id; version 0x13. True when
// libargon2 accepted the parameters and wrote the tag.
bool ReferenceArgon2(int type, uint32_t memoryKiB, uint32_t passes, uint32_t lanes, const void* password,
                     size_t passwordLength, const void* salt, size_t saltLength, const void* secret,
                     size_t secretLength, const void* associated, size_t associatedLength, unsigned char* tag,
                     size_t tagLength);

#endif
