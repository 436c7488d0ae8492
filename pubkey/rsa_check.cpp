// The consistency check every RSA private key passes before the system
// holds it (key files and agent messages of both message sets).
#include "pubkey/bignum_owner.h"
#include "pubkey/key_numbers.h"
#include "pubkey/rsa.h"
#include "pubkey/rsa_private_state.h"

namespace {

// (a * b) mod m == 1; m >= 1 with a non-zero top word. a and b are reduced
// mod m first: a key file may carry an e, d or iqmp of any length, and the
// product of two long numbers would cost the square of their length.
bool ProductIsOneModulo(const BignumWord* a, const BignumWord* b, const BignumWord* m) {
    BignumOwner ra(BignumRemainder(a, m));
    BignumOwner rb(BignumRemainder(b, m));
    BignumOwner r(BignumMulMod(ra.Get(), rb.Get(), m));
    return BignumCompare(r.Get(), BignumOne) == 0;
}

// e * d = 1 mod (prime - 1); prime above 1.
bool InvertsModuloPrimeMinusOne(const RsaKey* key, const BignumWord* prime) {
    BignumOwner prime1(BignumMinusOne(prime));
    return ProductIsOneModulo(key->exponent, key->privateExponent, prime1.Get());
}

}  // namespace

bool RsaCheckKey(RsaKey* key) {
    if (key != nullptr) {  // made from numbers this may exchange or replace
        ReleaseRsaPrivateState(key->privateState);
        key->privateState = nullptr;
    }
    if (key == nullptr || key->modulus == nullptr || key->exponent == nullptr ||
        key->privateExponent == nullptr || key->iqmp == nullptr) {
        return false;
    }
    // p - 1 and q - 1 become moduli below: refuse 0 and 1 up front.
    if (!IsModulusAboveOne(key->p) || !IsModulusAboveOne(key->q)) {
        return false;
    }
    // Sizes first, from bit lengths alone: a modulus above the limit, and
    // primes whose bit lengths add up to more than one bit above the
    // modulus's (then p * q > n), are refused before any product is formed.
    const int32_t bits = BignumBitLength(key->modulus);
    if (bits > kMaxKeyModulusBits || BignumBitLength(key->p) + BignumBitLength(key->q) > bits + 1) {
        return false;
    }

    {
        BignumOwner pq(BignumProduct(key->p, key->q));
        if (BignumCompare(pq.Get(), key->modulus) != 0) {
            return false;
        }
    }
    if (!InvertsModuloPrimeMinusOne(key, key->p) || !InvertsModuloPrimeMinusOne(key, key->q)) {
        return false;
    }

    if (BignumCompare(key->p, key->q) <= 0) {
        Bignum larger = key->q;
        key->q = key->p;
        key->p = larger;
        BignumRelease(key->iqmp);
        key->iqmp = BignumInverseMod(key->q, key->p);
        if (key->iqmp == nullptr) {
            return false;
        }
    }
    return ProductIsOneModulo(key->iqmp, key->q, key->p);
}
