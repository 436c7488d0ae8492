/*
 * Computes one Argon2 tag with libargon2 from raw buffers, for comparison with another
 * implementation's output. Empty inputs become null pointers, and the work runs on one thread
 * whatever the lane count.
 */
#include "tests/support/argon2_reference.h"

#include <argon2.h>

bool ReferenceArgon2(int type, uint32_t memoryKiB, uint32_t passes, uint32_t lanes, const void* password,
                     size_t passwordLength, const void* salt, size_t saltLength, const void* secret,
                     size_t secretLength, const void* associated, size_t associatedLength, unsigned char* tag,
                     size_t tagLength) {
    // libargon2 takes non-const pointers it only reads.
    argon2_context c{};
    // Fields not set below stay zero from the initialiser, which leaves libargon2 its own
    // allocator and default flags.
    c.out = tag;
    c.outlen = static_cast<uint32_t>(tagLength);
    c.pwd = static_cast<uint8_t*>(const_cast<void*>(passwordLength ? password : nullptr));
    c.pwdlen = static_cast<uint32_t>(passwordLength);
    c.salt = static_cast<uint8_t*>(const_cast<void*>(salt));
    c.saltlen = static_cast<uint32_t>(saltLength);
    c.secret = static_cast<uint8_t*>(const_cast<void*>(secretLength ? secret : nullptr));
    c.secretlen = static_cast<uint32_t>(secretLength);
    c.ad = static_cast<uint8_t*>(const_cast<void*>(associatedLength ? associated : nullptr));
    c.adlen = static_cast<uint32_t>(associatedLength);
    c.t_cost = passes;
    c.m_cost = memoryKiB;
    c.lanes = lanes;
    c.threads = 1;
    c.version = ARGON2_VERSION_13;
    const argon2_type types[] = {Argon2_d, Argon2_i, Argon2_id};
    // The range test must come first, because type indexes the three-entry table; a type of 3
    // returns false without calling libargon2.
    return type >= 0 && type <= 2 && argon2_ctx(&c, types[type]) == ARGON2_OK;
}
