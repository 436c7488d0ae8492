// RSA and DSA signing at the key sizes in use, on the test vector keys.
// RsaPrivateOperation (blinding plus two CRT exponentiations each way) is
// set against one plain full-size exponentiation to show what CRT buys.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pubkey/dss.h"
#include "tests/support/hex.h"
#include "tests/support/key_vectors.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "tests/support/vector_keys.h"

namespace {

// kRsaVectors: 1024, 1023, 2048 bits; kDsaVectors: 1024, 2048-bit p.
RsaKey* RsaFromVector(int index) { return RsaKeyFromVector(kRsaVectors[index]); }
// The index goes into the vector table unchecked, so it must name an existing entry. The caller
// owns the returned key and ends with ReleaseDssKey.
DssKey* DsaFromVector(int index) { return DssKeyFromVector(kDsaVectors[index]); }

// Signed with sizeof, so the terminating NUL counts too: 55 characters make a 56-byte message.
const unsigned char kData[] = "a session identifier and the rest of a userauth request";

// The benchmark argument is a vector index, not a bit size. The key is built and released outside
// the loop, so only signing and freeing the signature are timed.
void BM_RsaSign(benchmark::State& state) {
    RsaKey* key = RsaFromVector(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int32_t length = 0;
        unsigned char* signature = RsaSign(key, kData, sizeof kData, kDefaultHash, &length);
        benchmark::DoNotOptimize(signature);
        FreeMemory(signature);
    }
    ReleaseRsaKey(key);
}
// Indexes 0 and 2 pick the 1024-bit and 2048-bit keys; the 1023-bit one is not run.
BENCHMARK(BM_RsaSign)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RsaPrivateOperation(benchmark::State& state) {
    RsaKey* key = RsaFromVector(2);
    Bignum input = BignumFromHex(kRsaVectors[2].challenge);
    for (auto _ : state) {
        Bignum out = RsaPrivateOperation(input, key);
        benchmark::DoNotOptimize(out);
        BignumRelease(out);
    }
    BignumRelease(input);
    ReleaseRsaKey(key);
}
BENCHMARK(BM_RsaPrivateOperation)->Unit(benchmark::kMillisecond);

// Uses the same key and challenge as BM_RsaPrivateOperation; change both together, or their times
// no longer compare.
void BM_RsaPlainPowModBaseline(benchmark::State& state) {
    RsaKey* key = RsaFromVector(2);
    Bignum input = BignumFromHex(kRsaVectors[2].challenge);
    for (auto _ : state) {
        // Raises to the whole private exponent modulo the full modulus, leaving the primes unused.
        Bignum out = BignumPowMod(input, key->privateExponent, key->modulus);
        benchmark::DoNotOptimize(out);
        BignumRelease(out);
    }
    BignumRelease(input);
    ReleaseRsaKey(key);
}
BENCHMARK(BM_RsaPlainPowModBaseline)->Unit(benchmark::kMillisecond);

void BM_DssSign(benchmark::State& state) {
    DssKey* key = DsaFromVector(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int32_t length = 0;
        unsigned char* signature = DssSign(key, kData, sizeof kData, &length);
        benchmark::DoNotOptimize(signature);
        FreeMemory(signature);
    }
    ReleaseDssKey(key);
}
// Indexes 0 and 1 give p of 1024 and 2048 bits.
BENCHMARK(BM_DssSign)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
