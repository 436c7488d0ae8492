/*
 * Tests a number for primality with Miller-Rabin. Tiny and even values are answered directly; for
 * the rest, n - 1 is split into an odd part d and a power of two, and each round raises a fresh
 * base to d modulo n and squares the result. The base comes from hashing n with the round number,
 * so the same input gives the same answer every time. The first failing round ends the test.
 */
#include "pubkey/bignum_prime.h"

#include "pubkey/bignum_owner.h"
#include "pubkey/key_numbers.h"
#include "framework/base/memory.h"
#include "crypto/sha256.h"

namespace {

bool BitOf(const BignumWord* x, int32_t i) { return (BignumGetByte(x, i / 8) >> (i % 8)) & 1; }

// Base i for n: 2 + (SHA-256(n's bytes || i) mod (n - 3)), in [2, n - 2].
// n >= 5.
Bignum RoundBase(const BignumWord* n, const BignumWord* nMinusThree, int i) {
    const int32_t bytes = (BignumBitLength(n) + 7) / 8;
    // As many digest bytes as n has plus 8, so the reduction is close to
    // uniform.
    const int32_t want = bytes + 8;
    const int32_t blocks = (want + 31) / 32;
    unsigned char* stream = AllocArrayOf<unsigned char>(static_cast<size_t>(blocks) * 32);
    // Each block hashes n, highest byte first, then the round and block numbers as four bytes
    // each, so no two blocks share an input. A 20-byte n wants 28 bytes: one block, its last 4
    // bytes unused.
    for (int32_t b = 0; b < blocks; b++) {
        Sha256Hasher h;
        Sha256Begin(&h);
        for (int32_t j = bytes - 1; j >= 0; j--) {
            unsigned char byte = static_cast<unsigned char>(BignumGetByte(n, j));
            Sha256Add(&h, &byte, 1);
        }
        const unsigned char counter[8] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                          static_cast<unsigned char>(i >> 8),  static_cast<unsigned char>(i),
                                          static_cast<unsigned char>(b >> 24), static_cast<unsigned char>(b >> 16),
                                          static_cast<unsigned char>(b >> 8),  static_cast<unsigned char>(b)};
        Sha256Add(&h, counter, sizeof counter);
        Sha256Finish(&h, stream + 32 * b);
    }
    BignumOwner raw(BignumFromBigEndian(stream, want));
    FreeMemory(stream);
    // For n = 5 the modulus is 2, so the base is 2 or 3.
    BignumOwner reduced(BignumRemainder(raw.Get(), nMinusThree));
    raw.Reset();
    BignumOwner two(BignumSum(BignumOne, BignumOne));
    Bignum base = BignumSum(reduced.Get(), two.Get());
    TrimBignum(base);
    return base;
}

}  // namespace

bool BignumIsProbablePrime(const BignumWord* n, int rounds) {
    const int32_t bits = BignumBitLength(n);
    if (bits < 2) {
        return false;  // 0 and 1
    }
    if (!BitOf(n, 0)) {
        return bits == 2 && BignumGetByte(n, 0) == 2;
    }
    if (bits == 2) {
        return true;  // 3
    }
    // n odd, n >= 5: n - 1 = d 2^s with d odd.
    BignumOwner nMinusOne(BignumMinusOne(n));
    int32_t s = 1;
    // Ends because n - 1 is non-zero; n = 13 gives 12 = 3 * 2^2, so s = 2 and d = 3.
    while (!BitOf(nMinusOne.Get(), s)) {
        s++;
    }
    BignumOwner d(BignumAlloc(nMinusOne.Get()[0]));
    for (int32_t i = s; i < bits; i++) {
        BignumPutBit(d.Get(), i - s, BitOf(nMinusOne.Get(), i));
    }
    TrimBignum(d.Get());
    // n - 2 is odd, so the decrement clears bit 0 without a borrow.
    BignumOwner nMinusThree(BignumDifference(nMinusOne.Get(), BignumOne));
    BignumDecrement(nMinusThree.Get());
    TrimBignum(nMinusThree.Get());

    bool prime = true;
    for (int round = 0; round < rounds && prime; round++) {
        BignumOwner x;
        {
            BignumOwner base(RoundBase(n, nMinusThree.Get(), round));
            x.Reset(BignumPowMod(base.Get(), d.Get(), n));
        }
        bool witnessFound = BignumCompare(x.Get(), BignumOne) != 0 && BignumCompare(x.Get(), nMinusOne.Get()) != 0;
        // At most s - 1 squarings, looking for n - 1. For n = 13 and base 2, 2^3 = 8 squares to 64
        // mod 13 = 12, so the round passes.
        for (int32_t j = 1; j < s && witnessFound; j++) {
            x.Reset(BignumMulMod(x.Get(), x.Get(), n));
            if (BignumCompare(x.Get(), nMinusOne.Get()) == 0) {
                witnessFound = false;
            }
        }
        prime = !witnessFound;
    }
    return prime;
}
