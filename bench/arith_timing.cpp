// The Bignum arithmetic timed with a plain loop, for builds without Google
// Benchmark (the i686 Windows build, run under Wine) and natively from the
// same source, so that scripts/bench can set the two side by side.
//
//   arith_timing [ROUNDS]
//
// Prints one line per case: name, median nanoseconds per call over ROUNDS
// rounds (default 15), calls per round. Rounds of all cases are interleaved.
// MacReference/1024 is 1024 multiply-accumulates of the reference loop;
// the Words/... cases are the kernels of a 1024-bit exponentiation at 32
// words (product, square, low half, Montgomery reduction), whose time per
// multiply-accumulate scripts/bench sets against the reference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pubkey/bignum.h"
#include "pubkey/dss.h"
#include "pubkey/ec_curve.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ed25519.h"
#include "tests/support/hex.h"
#include "tests/support/key_vectors.h"
#include "bench/reference_row.h"
#include "framework/base/memory.h"
#include "pubkey/rsa.h"
#include "tests/support/vector_keys.h"
#include "pubkey/words.h"

namespace {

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

struct MacContext {
    uint32_t b[32];
    uint32_t c[64];
    uint32_t a;
};

// 32 reference rows (reference_row.h), 1024 multiply-accumulates.
void RunMacReference(void* context) {
    MacContext* m = static_cast<MacContext*>(context);
    for (int i = 31; i >= 0; --i) {
        m->c[i] = ReferenceRow(m->c + i + 1, m->b, m->a);
        m->a = m->a * 1664525u + 1013904223u;
    }
}

// The word-array kernels at 32 words, on fixed operands.
struct WordsContext {
    BignumWord a[32], b[32], n[32], mninv[32], c[64], x[64];
    BignumWord product[64];  // a * b, the reduction's input
    BignumWord scratch[3 * 32];  // MontgomeryScratchWords(32): no Karatsuba below 51 words
};

void RunWordsMultiply(void* context) {
    WordsContext* w = static_cast<WordsContext*>(context);
    WordsMultiply(w->c, w->a, w->b, 32, w->scratch);
}

void RunWordsSquare(void* context) {
    WordsContext* w = static_cast<WordsContext*>(context);
    WordsMultiply(w->c, w->a, w->a, 32, w->scratch);
}

void RunWordsMultiplyLow(void* context) {
    WordsContext* w = static_cast<WordsContext*>(context);
    WordsMultiplyLow(w->c, w->a, w->b, 32, w->scratch);
}

// x = a * b (below n R), then reduced; the copy is part of the time.
void RunMontgomeryReduce(void* context) {
    WordsContext* w = static_cast<WordsContext*>(context);
    std::memcpy(w->x, w->product, sizeof w->x);
    MontgomeryReduce(w->x, w->n, w->mninv, 32, w->scratch);
}

// Ed25519 signing of kData under RFC 8032's TEST 1 key.
struct Ed25519Context {
    unsigned char seed[32];
    unsigned char publicKey[32];
};

void RunEd25519Sign(void* context) {
    Ed25519Context* c = static_cast<Ed25519Context*>(context);
    unsigned char signature[64];
    Ed25519Sign(signature, c->seed, c->publicKey, kData, sizeof kData);
}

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

void RunPowModSecret(void* context) {
    PowModContext* c = static_cast<PowModContext*>(context);
    Bignum r = BignumPowModSecret(c->base, c->e, c->m);
    BignumRelease(r);
}

void RunRsaSign(void* context) {
    int32_t length = 0;
    FreeMemory(RsaSign(static_cast<RsaKey*>(context), kData, sizeof kData, kDefaultHash, &length));
}

void RunDsaSign(void* context) {
    int32_t length = 0;
    FreeMemory(DssSign(static_cast<DssKey*>(context), kData, sizeof kData, &length));
}

void RunEcdsaSign(void* context) {
    int32_t length = 0;
    FreeMemory(EcdsaSign(static_cast<EcdsaKey*>(context), kData, sizeof kData, &length));
}

// A key on curve from the scalar d (hexadecimal), its point computed here.
EcdsaKey* EcdsaKeyFromScalar(const EcCurve* curve, const char* hex) {
    const std::vector<unsigned char> d = NumberFromHex(hex);
    EcResidue scalar, x, y;
    EcFromBytes(&curve->n, scalar, d.data(), static_cast<int>(d.size()));
    EcPoint q;
    EcBaseMultiply(curve, &q, scalar);
    EcPointAffine(curve, &q, x, y);
    unsigned char point[kEcMaxPointBytes];
    EcEncodePoint(curve, x, y, point);
    EcdsaKey* key = NewEcdsaPublicKey(curve, point, 1 + 2 * curve->fieldBytes);
    if (key == nullptr || !EcdsaSetPrivateScalar(key, d.data(), static_cast<int32_t>(d.size()))) {
        std::fprintf(stderr, "arith_timing: ECDSA key\n");
        std::exit(2);
    }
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
    RsaKey* rsa2048 = RsaKeyFromVector(kRsaVectors[2]);  // 1024, 1023, 2048 bits
    DssKey* dsa1024 = DssKeyFromVector(kDsaVectors[0]);
    // The private scalars of RFC 6979's examples.
    EcdsaKey* p256 = EcdsaKeyFromScalar(EcNistP256(), "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    EcdsaKey* p384 = EcdsaKeyFromScalar(
        EcNistP384(), "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5");
    EcdsaKey* p521 = EcdsaKeyFromScalar(EcNistP521(),
                                        "0fad06daa62ba3b25d2fb40133da757205de67f5bb0018fee8c86e1b68c7e75caa896eb32f1f"
                                        "47c70855836a6d16fcc1466f6d8fbec67db89ec0c08b0e996b83538");

    Ed25519Context ed25519 = {};
    const std::vector<unsigned char> ed25519Seed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    std::memcpy(ed25519.seed, ed25519Seed.data(), 32);
    Ed25519PublicFromSeed(ed25519.publicKey, ed25519.seed);

    MacContext mac = {};
    for (uint32_t& w : mac.b) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        w = state;
    }
    mac.a = 0x9e3779b9u;

    WordsContext words = {};
    for (int i = 0; i < 32; ++i) {
        for (BignumWord* w : {&words.a[i], &words.b[i], &words.n[i]}) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            *w = state;
        }
    }
    words.n[0] |= 0x80000000u;
    words.n[31] |= 1;
    words.a[0] &= 0x3fffffffu;  // a, b < n: a b < n R
    words.b[0] &= 0x3fffffffu;
    MontgomeryNegInverse(words.mninv, words.n, 32, words.scratch);
    WordsMultiply(words.product, words.a, words.b, 32, words.scratch);

    std::vector<Case> cases = {
        {"MacReference/1024", 200, RunMacReference, &mac, {}},
        {"PowMod/1024", 10, RunPowMod, &p1024, {}},
        {"PowMod/2048", 2, RunPowMod, &p2048, {}},
        {"PowModSecret/1024", 10, RunPowModSecret, &p1024, {}},
        {"RsaSign/2048", 4, RunRsaSign, rsa2048, {}},
        {"DsaSign/1024", 20, RunDsaSign, dsa1024, {}},
        {"Ed25519Sign", 40, RunEd25519Sign, &ed25519, {}},
        {"EcdsaSign/256", 40, RunEcdsaSign, p256, {}},
        {"EcdsaSign/384", 10, RunEcdsaSign, p384, {}},
        {"EcdsaSign/521", 4, RunEcdsaSign, p521, {}},
        {"Words/multiply/32", 200, RunWordsMultiply, &words, {}},
        {"Words/square/32", 200, RunWordsSquare, &words, {}},
        {"Words/low-half/32", 200, RunWordsMultiplyLow, &words, {}},
        {"Words/montgomery-reduce/32", 200, RunMontgomeryReduce, &words, {}},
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

    ReleaseEcdsaKey(p521);
    ReleaseEcdsaKey(p384);
    ReleaseEcdsaKey(p256);
    ReleaseDssKey(dsa1024);
    ReleaseRsaKey(rsa2048);
    for (PowModContext* c : {&p1024, &p2048}) {
        BignumRelease(c->base);
        BignumRelease(c->e);
        BignumRelease(c->m);
    }
    return 0;
}
