// RSA and DSA signing at the key sizes in use, on the test vector keys.
// RsaPrivateOperation (blinding plus two CRT exponentiations each way) is
// set against one plain full-size exponentiation to show what CRT buys.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dss.h"
#include "key_vectors.h"
#include "memory.h"
#include "rsa.h"

namespace {

Bignum FromHex(const char* text) {
    std::string digits(text);
    if (digits.size() % 2 != 0) digits = "0" + digits;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return BignumFromBigEndian(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// kRsaVectors: 1024, 1023, 2048 bits; kDsaVectors: 1024, 2048-bit p.
RsaKey* RsaFromVector(int index) {
    const RsaVector& v = kRsaVectors[index];
    RsaKey* key = AllocArrayOf<RsaKey>(1);
    std::memset(key, 0, sizeof *key);
    key->modulus = FromHex(v.n);
    key->exponent = FromHex(v.e);
    key->privateExponent = FromHex(v.d);
    key->p = FromHex(v.p);
    key->q = FromHex(v.q);
    key->iqmp = FromHex(v.iqmp);
    return key;
}

DssKey* DsaFromVector(int index) {
    const DsaVector& v = kDsaVectors[index];
    DssKey* key = AllocArrayOf<DssKey>(1);
    key->p = FromHex(v.p);
    key->q = FromHex(v.q);
    key->g = FromHex(v.g);
    key->y = FromHex(v.y);
    key->x = FromHex(v.x);
    return key;
}

const unsigned char kData[] = "a session identifier and the rest of a userauth request";

void BM_RsaSign(benchmark::State& state) {
    RsaKey* key = RsaFromVector(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int32_t length = 0;
        unsigned char* signature = RsaSign(key, kData, sizeof kData, &length);
        benchmark::DoNotOptimize(signature);
        FreeMemory(signature);
    }
    ReleaseRsaKey(key);
}
BENCHMARK(BM_RsaSign)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RsaPrivateOperation(benchmark::State& state) {
    RsaKey* key = RsaFromVector(2);
    Bignum input = FromHex(kRsaVectors[2].challenge);
    for (auto _ : state) {
        Bignum out = RsaPrivateOperation(input, key);
        benchmark::DoNotOptimize(out);
        BignumRelease(out);
    }
    BignumRelease(input);
    ReleaseRsaKey(key);
}
BENCHMARK(BM_RsaPrivateOperation)->Unit(benchmark::kMillisecond);

void BM_RsaPlainPowModBaseline(benchmark::State& state) {
    RsaKey* key = RsaFromVector(2);
    Bignum input = FromHex(kRsaVectors[2].challenge);
    for (auto _ : state) {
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
BENCHMARK(BM_DssSign)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
