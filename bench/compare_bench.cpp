// Keyferry's public-key arithmetic side by side with OpenSSL's libcrypto on
// the same keys and numbers, plus the key-file paths. Names are
// "Family/size/impl" so that scripts/bench can pair keyferry with openssl.
//
// Run with --benchmark_enable_random_interleaving and repetitions: each
// repetition of every benchmark is run in a random order, so the two
// implementations see the same load on a shared machine.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/agent_core.h"
#include "framework/base/cstring.h"
#include "pubkey/dss.h"
#include "pubkey/ecdsa.h"
#include "pubkey/ed25519_key.h"
#include "framework/base/memory.h"
#include "pubkey/montgomery_context.h"
#include "tests/support/openssl_oracle.h"
#include "keyfiles/ppk_reader.h"
#include "bench/read_file.h"
#include "bench/reference_row.h"
#include "pubkey/rsa.h"
#include "tests/support/rsa_test_support.h"
#include "agent/user_key.h"
#include "pubkey/wire_cursor.h"
#include "pubkey/words.h"

namespace {

const unsigned char kData[] = "a session identifier and the rest of a userauth request";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "compare_bench: %s\n", what);
    std::exit(2);
}

// Allocations made by one call of run (through the memory helpers' test
// seam), reported as the counter "allocs".
long g_allocations = 0;
void CountAllocation(void*, size_t) { ++g_allocations; }
const MemoryObserver kAllocationCounter = {CountAllocation, nullptr};

template <typename Run>
void CountAllocations(benchmark::State& state, Run run) {
    g_allocations = 0;
    SetMemoryObserver(&kAllocationCounter);
    run();
    SetMemoryObserver(nullptr);
    state.counters["allocs"] = static_cast<double>(g_allocations);
}

// --- Signatures ---------------------------------------------------------------

// Times sign(key, data, length, &signatureLength) and counts one call's
// allocations; the signature is freed each time, as the agent does.
template <typename Key>
void TimeKeyferrySign(benchmark::State& state, Key* key,
                      unsigned char* (*sign)(const Key*, const unsigned char*, int32_t, int32_t*)) {
    for (auto _ : state) {
        int32_t length = 0;
        unsigned char* signature = sign(key, kData, sizeof kData, &length);
        benchmark::DoNotOptimize(signature);
        FreeMemory(signature);
    }
    CountAllocations(state, [&] {
        int32_t length = 0;
        FreeMemory(sign(key, kData, sizeof kData, &length));
    });
}

// OpenSSL's signature of kData over SHA-1 (or the digest given) with pkey,
// a new digest context each time (as one signature per request needs).
void TimeOpensslSign(benchmark::State& state, EVP_PKEY* pkey, const char* what, const EVP_MD* digest = EVP_sha1()) {
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t length = signature.size();
        if (EVP_DigestSignInit(md, nullptr, digest, nullptr, pkey) != 1 ||
            EVP_DigestSign(md, signature.data(), &length, kData, sizeof kData) != 1) {
            Fail(what);
        }
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(signature.data());
    }
}

// --- RSA signatures ---------------------------------------------------------

void BM_RsaSignKeyferry(benchmark::State& state) {
    const OsslRsa& ossl = CachedRsa(static_cast<int>(state.range(0)));
    RsaKey* key = RsaKeyFromOssl(ossl);
    TimeKeyferrySign(state, key, +[](const RsaKey* k, const unsigned char* data, int32_t n, int32_t* length) {
        return RsaSign(k, data, n, kDefaultHash, length);  // "ssh-rsa"
    });
    ReleaseRsaKey(key);
}

void BM_RsaSignOpenssl(benchmark::State& state) {
    TimeOpensslSign(state, CachedRsa(static_cast<int>(state.range(0))).pkey.get(), "OpenSSL RSA signature");
}

// The SSH-1 challenge's private operation: input^d mod n.
void BM_Ssh1PrivateKeyferry(benchmark::State& state) {
    const OsslRsa& ossl = CachedRsa(static_cast<int>(state.range(0)));
    RsaKey* key = RsaKeyFromOssl(ossl);
    BnPtr input(BN_new());
    BN_rshift1(input.get(), ossl.n.get());
    Bignum in = ToBignum(input.get());
    for (auto _ : state) {
        Bignum out = RsaPrivateOperation(in, key);
        benchmark::DoNotOptimize(out);
        BignumRelease(out);
    }
    BignumRelease(in);
    ReleaseRsaKey(key);
}

void BM_Ssh1PrivateOpenssl(benchmark::State& state) {
    const OsslRsa& ossl = CachedRsa(static_cast<int>(state.range(0)));
    BnPtr input(BN_new());
    BN_rshift1(input.get(), ossl.n.get());
    for (auto _ : state) {
        BnPtr out = OsslRsaRawPrivate(ossl, input.get());
        benchmark::DoNotOptimize(out.get());
    }
}

// --- DSA signatures ---------------------------------------------------------

const OsslDsa& CachedDsa(int pbits) {
    static OsslDsa keys[2];
    OsslDsa& key = keys[pbits == 1024 ? 0 : 1];
    if (!key.pkey) key = GenerateDsa(pbits, 160);
    return key;
}

void BM_DsaSignKeyferry(benchmark::State& state) {
    const OsslDsa& ossl = CachedDsa(static_cast<int>(state.range(0)));
    DssKey* key = AllocArrayOf<DssKey>(1);
    key->p = ToBignum(ossl.p.get());
    key->q = ToBignum(ossl.q.get());
    key->g = ToBignum(ossl.g.get());
    key->y = ToBignum(ossl.y.get());
    key->x = ToBignum(ossl.x.get());
    TimeKeyferrySign(state, key, DssSign);
    ReleaseDssKey(key);
}

void BM_DsaSignOpenssl(benchmark::State& state) {
    TimeOpensslSign(state, CachedDsa(static_cast<int>(state.range(0))).pkey.get(), "OpenSSL DSA signature");
}

// --- Ed25519 signatures -----------------------------------------------------

// RFC 8032's TEST 1 seed; its public key comes from OpenSSL.
const unsigned char kEd25519Seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                        0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                        0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

EVP_PKEY* OpensslEd25519() {
    static EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kEd25519Seed, 32);
    return key;
}

// The agent's path: the key table's sign entry on a key added as an agent
// request carries it, the signature blob freed each time.
void BM_Ed25519SignKeyferry(benchmark::State& state) {
    unsigned char point[32];
    size_t pointLength = sizeof point;
    if (EVP_PKEY_get_raw_public_key(OpensslEd25519(), point, &pointLength) != 1) Fail("OpenSSL Ed25519 key");
    const Bytes pointBytes(point, point + 32);
    const Bytes fields = Cat({Str(pointBytes), Str(Cat({Bytes(kEd25519Seed, kEd25519Seed + 32), pointBytes}))});
    WireCursor cursor = {fields.data(), static_cast<int32_t>(fields.size())};
    void* key = kSshEd25519Algorithm.fromAgentFields(&cursor);
    if (key == nullptr) Fail("Ed25519 agent fields");
    for (auto _ : state) {
        int length = 0;
        unsigned char* signature = kSshEd25519Algorithm.sign(key, kData, sizeof kData, kDefaultHash, &length);
        benchmark::DoNotOptimize(signature);
        FreeMemory(signature);
    }
    CountAllocations(state, [&] {
        int length = 0;
        FreeMemory(kSshEd25519Algorithm.sign(key, kData, sizeof kData, kDefaultHash, &length));
    });
    kSshEd25519Algorithm.freeKey(key);
}

// OpenSSL's, a new digest context each time (no digest: Ed25519 hashes itself).
void BM_Ed25519SignOpenssl(benchmark::State& state) {
    unsigned char signature[64];
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t length = sizeof signature;
        if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, OpensslEd25519()) != 1 ||
            EVP_DigestSign(md, signature, &length, kData, sizeof kData) != 1) {
            Fail("OpenSSL Ed25519 signature");
        }
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(signature);
    }
}

// --- ECDSA signatures -------------------------------------------------------

// One key per curve: OpenSSL's EVP key and ours from its d, made once.
struct EcdsaPair {
    PkeyPtr pkey;
    EcdsaKey* key = nullptr;
};

const EcdsaPair& CachedEcdsa(int bits) {
    static EcdsaPair pairs[3];
    const int index = bits == 256 ? 0 : bits == 384 ? 1 : 2;
    EcdsaPair& pair = pairs[index];
    if (pair.key == nullptr) {
        static const char* const kNames[] = {"P-256", "P-384", "P-521"};
        static const EcCurve* (*const kCurves[])() = {EcNistP256, EcNistP384, EcNistP521};
        pair.pkey.reset(EVP_EC_gen(kNames[index]));
        if (!pair.pkey) Fail("OpenSSL EC key");
        BIGNUM* d = nullptr;
        if (EVP_PKEY_get_bn_param(pair.pkey.get(), "priv", &d) != 1) Fail("OpenSSL EC private key");
        const EcCurve* curve = kCurves[index]();
        const Bytes scalar = BnBytesPadded(d, curve->fieldBytes);
        BN_clear_free(d);
        const Bytes point = OraclePublicPoint(*FindOracleEcCurve(kNames[index]), scalar);
        pair.key = NewEcdsaPublicKey(curve, point.data(), static_cast<int32_t>(point.size()));
        if (pair.key == nullptr || !EcdsaSetPrivateScalar(pair.key, scalar.data(), static_cast<int32_t>(scalar.size()))) {
            Fail("ECDSA key from OpenSSL's");
        }
    }
    return pair;
}

void BM_EcdsaSignKeyferry(benchmark::State& state) {
    TimeKeyferrySign(state, CachedEcdsa(static_cast<int>(state.range(0))).key, EcdsaSign);
}

void BM_EcdsaSignOpenssl(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    TimeOpensslSign(state, CachedEcdsa(bits).pkey.get(), "OpenSSL ECDSA signature",
                    bits == 256 ? EVP_sha256() : bits == 384 ? EVP_sha384() : EVP_sha512());
}

// --- modular exponentiation -------------------------------------------------

// An odd modulus with its top bit set, a base below it and a full-length
// exponent with its top bit set, as the RSA halves use them.
struct PowModOperands {
    explicit PowModOperands(int bits) {
        std::mt19937 rng(static_cast<unsigned>(bits));
        const int words = bits / 32;
        Bignum mm = BignumAlloc(words), bb = BignumAlloc(words), ee = BignumAlloc(words);
        for (int i = 1; i <= words; ++i) {
            mm[i] = static_cast<BignumWord>(rng());
            bb[i] = static_cast<BignumWord>(rng());
            ee[i] = static_cast<BignumWord>(rng());
        }
        mm[words] |= 0x80000000u;
        mm[1] |= 1;
        bb[words] &= 0x3fffffffu;  // below m
        ee[words] |= 0x80000000u;
        m = mm;
        base = bb;
        e = ee;
        osslM = FromBignum(m);
        osslBase = FromBignum(base);
        osslE = FromBignum(e);
    }
    ~PowModOperands() {
        BignumRelease(m);
        BignumRelease(base);
        BignumRelease(e);
    }
    Bignum m, base, e;
    BnPtr osslM, osslBase, osslE;
};

const PowModOperands& CachedPowMod(int bits) {
    static PowModOperands p1024(1024), p2048(2048);
    return bits == 1024 ? p1024 : p2048;
}

// Multiply-accumulate steps of the products as WordsMultiply and
// WordsMultiplyLow perform them: schoolbook up to the threshold (a square
// n (n + 1) / 2 through the squaring path: the cross products once, plus
// the n squares; the low half n (n + 1) / 2), Karatsuba's three
// half-length products above it (the low half: one full half-length
// product and two low halves). Karatsuba's additions are not counted.
double MulMacs(double n) {
    if (n <= kKaratsubaThreshold) return n * n;
    const double top = static_cast<double>(static_cast<int32_t>(n) / 2), bot = n - top;
    return MulMacs(top) + MulMacs(bot) + MulMacs(bot + 1);
}
double SquareMacs(double n) {
    if (n <= kKaratsubaThreshold) return n * (n + 1) / 2;
    const double top = static_cast<double>(static_cast<int32_t>(n) / 2), bot = n - top;
    return SquareMacs(top) + SquareMacs(bot) + SquareMacs(bot + 1);
}
double LowMacs(double n) {
    if (n <= kKaratsubaThreshold) return n * (n + 1) / 2;
    const double top = static_cast<double>(static_cast<int32_t>(n) / 2), bot = n - top;
    return MulMacs(bot) + 2 * LowMacs(top);
}

// Multiply-accumulate steps of one Montgomery reduction (MontgomeryReduce):
// rows a word at a time up to 100 words (len^2), else a low-half product and
// a full one.
double ReduceMacs(double n) { return n <= 2 * kKaratsubaThreshold ? n * n : LowMacs(n) + MulMacs(n); }

// Multiply-accumulate steps of one BignumPowMod with a modulus of len words,
// as the loop performs them: per exponent bit a squaring and a reduction,
// per set bit a multiplication and a reduction; one more reduction at the
// end.
double PowModMacs(const BignumWord* e, int32_t len) {
    int32_t bits = 0, set = 0;
    for (int32_t i = 1; i <= static_cast<int32_t>(e[0]); ++i) {
        for (int b = 0; b < 32; ++b) {
            if (e[i] >> b & 1) {
                ++set;
                bits = 32 * (i - 1) + b + 1;
            }
        }
    }
    const double l = len;
    const double reduce = ReduceMacs(l);
    return bits * SquareMacs(l) + set * MulMacs(l) + (bits + set + 1.0) * reduce;
}

// The same for BignumPowModSecret (montgomery_context.cpp): the context's
// five squarings and one reduction for R^2 and R (its doublings are
// additions, not counted); the base into form (a reduction and a product
// per len-word piece, one more product); the table of 2^w entries (squares
// for the even ones, products for the odd); per window after the first w
// squarings and one product; one reduction out of form.
double PowModSecretMacs(const BignumWord* base, const BignumWord* e, int32_t len) {
    const double l = len;
    const double sq = SquareMacs(l) + ReduceMacs(l), mul = MulMacs(l) + ReduceMacs(l);
    const int w = MontgomeryWindowBits(static_cast<int32_t>(e[0])), entries = 1 << w;
    const int32_t pieces = (static_cast<int32_t>(base[0]) + len - 1) / len;
    const double windows = (32.0 * static_cast<double>(e[0]) + w - 1) / w;
    const double context = 5 * sq + ReduceMacs(l);
    const double toForm = pieces * (ReduceMacs(l) + mul) + mul;
    const double table = (entries / 2 - 1) * sq + (entries / 2 - 1) * mul;
    return context + toForm + table + (windows - 1) * (w * sq + mul) + ReduceMacs(l);
}

void BM_PowModKeyferry(benchmark::State& state) {
    const PowModOperands& op = CachedPowMod(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Bignum r = BignumPowMod(op.base, op.e, op.m);
        benchmark::DoNotOptimize(r);
        BignumRelease(r);
    }
    state.counters["macs"] = PowModMacs(op.e, static_cast<int32_t>(state.range(0) / 32));
}

void BM_PowModSecretKeyferry(benchmark::State& state) {
    const PowModOperands& op = CachedPowMod(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Bignum r = BignumPowModSecret(op.base, op.e, op.m);
        benchmark::DoNotOptimize(r);
        BignumRelease(r);
    }
    state.counters["macs"] = PowModSecretMacs(op.base, op.e, static_cast<int32_t>(state.range(0) / 32));
}

// OpenSSL's constant-time exponentiation (fixed windows, table read by
// mask), the counterpart of BignumPowModSecret.
void BM_PowModSecretOpenssl(benchmark::State& state) {
    const PowModOperands& op = CachedPowMod(static_cast<int>(state.range(0)));
    BN_CTX* ctx = BN_CTX_new();
    BnPtr r(BN_new());
    for (auto _ : state) {
        if (BN_mod_exp_mont_consttime(r.get(), op.osslBase.get(), op.osslE.get(), op.osslM.get(), ctx, nullptr) !=
            1) {
            Fail("BN_mod_exp_mont_consttime");
        }
        benchmark::DoNotOptimize(r.get());
    }
    BN_CTX_free(ctx);
}

void BM_PowModOpenssl(benchmark::State& state) {
    const PowModOperands& op = CachedPowMod(static_cast<int>(state.range(0)));
    BN_CTX* ctx = BN_CTX_new();
    BnPtr r(BN_new());
    for (auto _ : state) {
        if (BN_mod_exp_mont(r.get(), op.osslBase.get(), op.osslE.get(), op.osslM.get(), ctx, nullptr) != 1) {
            Fail("BN_mod_exp_mont");
        }
        benchmark::DoNotOptimize(r.get());
    }
    BN_CTX_free(ctx);
}

// The reference for the machine limit (reference_row.h). Reports
// nanoseconds per multiply-accumulate as "ns_per_mac".
void BM_MacReference(benchmark::State& state) {
    uint32_t b[32], c[64] = {};
    std::mt19937 rng(1);
    for (uint32_t& w : b) w = static_cast<uint32_t>(rng());
    constexpr int kRows = 32;  // one 32 x 32 product per iteration
    uint32_t a = 0x9e3779b9u;
    for (auto _ : state) {
        for (int i = kRows - 1; i >= 0; --i) {
            c[i] = ReferenceRow(c + i + 1, b, a);
            a = a * 1664525u + 1013904223u;
        }
        benchmark::DoNotOptimize(c);
    }
    state.counters["ns_per_mac"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRows * 32,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- key files --------------------------------------------------------------

std::string FixturePath(const char* name) {
    const char* dir = std::getenv("KEYFERRY_FIXTURES");
    return std::string(dir ? dir : "tests/fixtures/keyfiles") + "/" + name;
}

void BM_LoadPpkKeyRsa4096Encrypted(benchmark::State& state) {
    std::vector<unsigned char> file = ReadFile(FixturePath("rsa4096-enc.ppk"));
    std::vector<unsigned char> pass = ReadFile(FixturePath("passphrase.txt"));
    pass.push_back(0);
    if (file.empty()) {
        state.SkipWithError("rsa4096-enc.ppk not found (KEYFERRY_FIXTURES)");
        return;
    }
    for (auto _ : state) {
        const char* error = nullptr;
        UserKey* key = LoadPpkKey(file.data(), static_cast<int32_t>(file.size()),
                                  reinterpret_cast<const char*>(pass.data()), &error);
        if (!key || key == WrongPassphrase) {
            state.SkipWithError("LoadPpkKey failed");
            return;
        }
        DestroyUserKey(key);
    }
}

// 100 distinct key files (KEYFERRY_BENCH_KEYS/key-NNN.ppk, unencrypted,
// RSA-2048) added to the agent, 25 at a time, as when an 8192-byte reply
// bounded the list (27 such keys), so that the figures compare across runs.
// The agent is emptied before each batch, outside the timing.
void BM_AddKeyFile100(benchmark::State& state) {
    const char* dir = std::getenv("KEYFERRY_BENCH_KEYS");
    std::vector<std::vector<unsigned char>> files;
    for (int i = 0; dir && i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/key-%03d.ppk", i);
        files.push_back(ReadFile(std::string(dir) + name));
        if (files.back().empty()) break;
    }
    if (files.size() != 100 || files.back().empty()) {
        state.SkipWithError("100 key files needed in KEYFERRY_BENCH_KEYS");
        return;
    }
    CAgentCore* core = GetAgentCore();
    constexpr size_t kBatch = 25;
    for (auto _ : state) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (i % kBatch == 0) {
                state.PauseTiming();
                core->RemoveAllKeys();
                state.ResumeTiming();
            }
            CString message;
            if (!core->AddKeyFile(files[i].data(), static_cast<int>(files[i].size()), "", message)) {
                state.SkipWithError(("AddKeyFile failed: " + std::string(message.GetString())).c_str());
                return;
            }
        }
    }
    core->RemoveAllKeys();
}

}  // namespace

BENCHMARK(BM_RsaSignKeyferry)->Name("RsaSign/1024/keyferry")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignOpenssl)->Name("RsaSign/1024/openssl")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignKeyferry)->Name("RsaSign/2048/keyferry")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignOpenssl)->Name("RsaSign/2048/openssl")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignKeyferry)->Name("RsaSign/4096/keyferry")->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaSignOpenssl)->Name("RsaSign/4096/openssl")->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ssh1PrivateKeyferry)->Name("Ssh1Private/1024/keyferry")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ssh1PrivateOpenssl)->Name("Ssh1Private/1024/openssl")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ssh1PrivateKeyferry)->Name("Ssh1Private/2048/keyferry")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ssh1PrivateOpenssl)->Name("Ssh1Private/2048/openssl")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DsaSignKeyferry)->Name("DsaSign/1024/keyferry")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DsaSignOpenssl)->Name("DsaSign/1024/openssl")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DsaSignKeyferry)->Name("DsaSign/2048/keyferry")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DsaSignOpenssl)->Name("DsaSign/2048/openssl")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519SignKeyferry)->Name("Ed25519Sign/keyferry")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519SignOpenssl)->Name("Ed25519Sign/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSignKeyferry)->Name("EcdsaSign/256/keyferry")->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSignOpenssl)->Name("EcdsaSign/256/openssl")->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSignKeyferry)->Name("EcdsaSign/384/keyferry")->Arg(384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSignOpenssl)->Name("EcdsaSign/384/openssl")->Arg(384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSignKeyferry)->Name("EcdsaSign/521/keyferry")->Arg(521)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaSignOpenssl)->Name("EcdsaSign/521/openssl")->Arg(521)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModKeyferry)->Name("PowMod/1024/keyferry")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModOpenssl)->Name("PowMod/1024/openssl")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModKeyferry)->Name("PowMod/2048/keyferry")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModOpenssl)->Name("PowMod/2048/openssl")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModSecretKeyferry)->Name("PowModSecret/1024/keyferry")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModSecretOpenssl)->Name("PowModSecret/1024/openssl")->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModSecretKeyferry)->Name("PowModSecret/2048/keyferry")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModSecretOpenssl)->Name("PowModSecret/2048/openssl")->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MacReference)->Name("MacReference/1024")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPpkKeyRsa4096Encrypted)->Name("LoadPpkKey/rsa4096-enc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddKeyFile100)->Name("AddKeyFile/100")->Unit(benchmark::kMillisecond);
