#include "pubkey/bignum.h"

#include <cstring>

#include "pubkey/bignum_form.h"
#include "framework/base/memory.h"

namespace {

// In read-only storage: a write through the constants faults at once.
const BignumWord kZeroWords[1] = {0};
const BignumWord kOneWords[2] = {1, 1};

}  // namespace

const Bignum BignumZero = const_cast<Bignum>(kZeroWords);
const Bignum BignumOne = const_cast<Bignum>(kOneWords);

Bignum BignumAlloc(int32_t length) {
    // A negative length would give a block too small for its own length word.
    if (length < 0 || length > 0x7ffffffe) FatalError("Out of memory!");
    const uint32_t words = static_cast<uint32_t>(length) + 1;
    Bignum x = AllocArrayOf<BignumWord>(words);  // refuses words * 4 > 0x7fffffff
    std::memset(x, 0, static_cast<size_t>(words) * sizeof(BignumWord));
    x[0] = static_cast<BignumWord>(length);
    return x;
}

Bignum BignumClone(const BignumWord* x) {
    const int32_t length = BignumLength(x);
    Bignum copy = BignumAlloc(length);
    std::memcpy(copy + 1, x + 1, static_cast<size_t>(length) * sizeof(BignumWord));
    return copy;
}

void BignumRelease(Bignum x) {
    if (x == BignumZero || x == BignumOne) return;
    WipeMemory(x, (static_cast<size_t>(BignumLength(x)) + 1) * sizeof(BignumWord));
    FreeMemory(x);
}

Bignum BignumPowerOfTwo(int32_t n) {
    Bignum x = BignumAlloc(n / 32 + 1);
    x[n / 32 + 1] = static_cast<BignumWord>(1) << (n % 32);
    return x;
}
