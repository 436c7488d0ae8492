// The Bignum arithmetic timed with a plain loop, for builds without Google
// Benchmark (the i686 Windows build, run under Wine) and natively from the
// same source, so that scripts/bench can set the two side by side.
//
//   arith_timing [ROUNDS]
//
// Prints one line per case: name, median nanoseconds per call over ROUNDS
// rounds (default 15), calls per round. Rounds of all cases are interleaved.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bignum.h"
#include "dss.h"
#include "hex.h"
#include "key_vectors.h"
#include "memory.h"
#include "rsa.h"

namespace {

Bignum BignumFromHex(const char* text) {
    std::vector<unsigned char> bytes = NumberFromHex(text);
    return BignumFromBigEndian(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A reproducible number of `words` words (xorshift), top bit and parity set
// as asked.
Bignum MakeNumber(uint32_t* state, int32_t words, bool top, bool odd) {
    Bignum x = BignumAlloc(words);
    for (int32_t i = 1; i <= words; ++i) {
        *state ^= *state << 13;
        *state ^= *state >> 17;
        *state ^= *state << 5;
        x[i] = *state;
    }
    if (top) x[words] |= 0x80000000u;
    else x[words] &= 0x3fffffffu;
    if (odd) x[1] |= 1;
    return x;
}

const unsigned char kData[] = "a session identifier and the rest of a userauth request";

struct Case {
    const char* name;
    int calls;  // per round
    void (*run)(void* context);
    void* context;
    std::vector<double> samples;
};

struct PowModContext {
    Bignum base, e, m;
};

void RunPowMod(void* context) {
    PowModContext* c = static_cast<PowModContext*>(context);
    Bignum r = BignumPowMod(c->base, c->e, c->m);
    BignumRelease(r);
}

void RunRsaSign(void* context) {
    int32_t length = 0;
    FreeMemory(RsaSign(static_cast<RsaKey*>(context), kData, sizeof kData, &length));
}

void RunDsaSign(void* context) {
    int32_t length = 0;
    FreeMemory(DssSign(static_cast<DssKey*>(context), kData, sizeof kData, &length));
}

RsaKey* RsaFromVector(const RsaVector& v) {
    RsaKey* key = AllocArrayOf<RsaKey>(1);
    std::memset(key, 0, sizeof *key);
    key->modulus = BignumFromHex(v.n);
    key->exponent = BignumFromHex(v.e);
    key->privateExponent = BignumFromHex(v.d);
    key->p = BignumFromHex(v.p);
    key->q = BignumFromHex(v.q);
    key->iqmp = BignumFromHex(v.iqmp);
    return key;
}

DssKey* DsaFromVector(const DsaVector& v) {
    DssKey* key = AllocArrayOf<DssKey>(1);
    key->p = BignumFromHex(v.p);
    key->q = BignumFromHex(v.q);
    key->g = BignumFromHex(v.g);
    key->y = BignumFromHex(v.y);
    key->x = BignumFromHex(v.x);
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    uint32_t state = 0x12345678u;
    PowModContext p1024 = {MakeNumber(&state, 32, false, false), MakeNumber(&state, 32, true, false),
                           MakeNumber(&state, 32, true, true)};
    PowModContext p2048 = {MakeNumber(&state, 64, false, false), MakeNumber(&state, 64, true, false),
                           MakeNumber(&state, 64, true, true)};
    RsaKey* rsa2048 = RsaFromVector(kRsaVectors[2]);  // 1024, 1023, 2048 bits
    DssKey* dsa1024 = DsaFromVector(kDsaVectors[0]);

    std::vector<Case> cases = {
        {"PowMod/1024", 10, RunPowMod, &p1024, {}},
        {"PowMod/2048", 2, RunPowMod, &p2048, {}},
        {"RsaSign/2048", 4, RunRsaSign, rsa2048, {}},
        {"DsaSign/1024", 20, RunDsaSign, dsa1024, {}},
    };
    for (Case& c : cases) c.run(c.context);  // warm up
    for (int round = 0; round < rounds; ++round) {
        for (Case& c : cases) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < c.calls; ++i) c.run(c.context);
            const auto end = std::chrono::steady_clock::now();
            c.samples.push_back(std::chrono::duration<double, std::nano>(end - start).count() / c.calls);
        }
    }
    for (Case& c : cases) {
        std::sort(c.samples.begin(), c.samples.end());
        const size_t n = c.samples.size();
        const double median = n % 2 ? c.samples[n / 2] : (c.samples[n / 2 - 1] + c.samples[n / 2]) / 2;
        std::printf("%s %.0f %d\n", c.name, median, c.calls);
    }

    ReleaseDssKey(dsa1024);
    ReleaseRsaKey(rsa2048);
    for (PowModContext* c : {&p1024, &p2048}) {
        BignumRelease(c->base);
        BignumRelease(c->e);
        BignumRelease(c->m);
    }
    return 0;
}
