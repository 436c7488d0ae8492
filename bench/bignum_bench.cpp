// Modular exponentiation, multiplication and inversion at 512, 1024 and
// 2048 bits, odd moduli with the top bit set and full-length operands.
#include <benchmark/benchmark.h>

#include <random>

#include "pubkey/bignum.h"

namespace {

// Times three modular operations on pseudo-random operands. Each benchmark builds one Operands set
// before its timed loop, so setup is not measured, and releases every result inside the loop, so
// that cost is. The generator is seeded with the bit size, which gives a size the same numbers on
// every run.
Bignum RandomNumber(std::mt19937& rng, int32_t bits, bool odd, bool topBit) {
    const int32_t words = bits / 32;
    Bignum x = BignumAlloc(words);
    // Words run from 1, least significant first: 512 bits fill x[1] to x[16].
    for (int32_t i = 1; i <= words; ++i) x[i] = static_cast<BignumWord>(rng());
    if (topBit) x[words] |= 0x80000000u;
    if (odd) x[1] |= 1;
    return x;
}

struct Operands {
    explicit Operands(int32_t bits) {
        std::mt19937 rng(static_cast<unsigned>(bits));
        // All four numbers draw from one generator, so reordering these calls changes the operands
        // and breaks comparison with earlier timings.
        m = RandomNumber(rng, bits, true, true);
        a = RandomNumber(rng, bits, false, false);
        b = RandomNumber(rng, bits, false, false);
        e = RandomNumber(rng, bits, false, true);
        // Reduced operands, as the key operations use them.
        Bignum t = BignumRemainder(a, m);
        // The remainder is a separate number, so the unreduced one must be released before its
        // pointer is overwritten.
        BignumRelease(a);
        a = t;
        t = BignumRemainder(b, m);
        BignumRelease(b);
        b = t;
    }
    ~Operands() {
        for (Bignum x : {m, a, b, e}) BignumRelease(x);
    }
    Bignum m, a, b, e;
};

void BM_PowMod(benchmark::State& state) {
    Operands op(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        Bignum r = BignumPowMod(op.a, op.e, op.m);
        benchmark::DoNotOptimize(r);
        BignumRelease(r);
    }
}

void BM_MulMod(benchmark::State& state) {
    Operands op(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        Bignum r = BignumMulMod(op.a, op.b, op.m);
        benchmark::DoNotOptimize(r);
        BignumRelease(r);
    }
}

void BM_InverseMod(benchmark::State& state) {
    Operands op(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        Bignum r = BignumInverseMod(op.a, op.m);  // null when gcd > 1: still timed
        benchmark::DoNotOptimize(r);
        if (r) BignumRelease(r);
    }
}

}  // namespace

// Arguments are bit sizes and should be multiples of 32, since the division into words drops any
// rest: 1000 would give 31 words, or 992 bits.
BENCHMARK(BM_PowMod)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MulMod)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InverseMod)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
