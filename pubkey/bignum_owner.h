// BignumOwner: sole owner of one Bignum, released (and so wiped) with
// BignumRelease when the owner goes out of scope or is reset (null: owns
// nothing). Lets a function hold its temporaries without a release on every
// path; functions at the module boundaries still take and return plain
// Bignum, handing a result out with Release().
#ifndef KEYFERRY_PUBKEY_BIGNUM_OWNER_H
#define KEYFERRY_PUBKEY_BIGNUM_OWNER_H

#include "pubkey/bignum.h"
#include "framework/base/unique_handle.h"

struct BignumOwnerTraits {
    using Type = Bignum;
    static Type Invalid() { return nullptr; }
    static bool IsHandle(Type x) { return x != nullptr; }
    static void Close(Type x) { BignumRelease(x); }
};
using BignumOwner = UniqueHandle<BignumOwnerTraits>;

#endif
