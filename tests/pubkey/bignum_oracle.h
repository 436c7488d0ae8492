// GMP as the reference for Bignum tests, and random operands shaped to reach
// the awkward paths: carry chains, extra zero words at the top, moduli with
// and without a normalising shift.
#ifndef KEYFERRY_TESTS_PUBKEY_BIGNUM_ORACLE_H
#define KEYFERRY_TESTS_PUBKEY_BIGNUM_ORACLE_H

#include <gmp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pubkey/bignum.h"

// Operand counts are scaled down in the sanitizer build, which is far slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kOracleScale = 4;
#else
constexpr int kOracleScale = 1;
#endif

class Mpz {
public:
    Mpz() { mpz_init(z_); }
    explicit Mpz(const BignumWord* x) {
        mpz_init(z_);
        mpz_import(z_, x[0], -1, sizeof(BignumWord), 0, 0, x + 1);
    }
    explicit Mpz(unsigned long v) { mpz_init_set_ui(z_, v); }
    ~Mpz() { mpz_clear(z_); }
    Mpz(const Mpz& other) {
        mpz_init_set(z_, other.z_);
    }
    Mpz& operator=(const Mpz& other) {
        mpz_set(z_, other.z_);
        return *this;
    }
    mpz_ptr get() { return z_; }
    mpz_srcptr get() const { return z_; }
    // Number of significant 32-bit words (0 for zero).
    int32_t Words() const {
        return mpz_sgn(z_) == 0 ? 0 : static_cast<int32_t>((mpz_sizeinbase(z_, 2) + 31) / 32);
    }
    std::string Hex() const {
        char* s = mpz_get_str(nullptr, 16, z_);
        std::string text(s);
        void (*freeFunction)(void*, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freeFunction);
        freeFunction(s, text.size() + 1);
        return text;
    }
    bool operator==(const Mpz& other) const { return mpz_cmp(z_, other.z_) == 0; }

private:
    mpz_t z_;
};

inline std::string Hex(const BignumWord* x) { return Mpz(x).Hex(); }

// A number with exactly the given words (least significant first) and L.
inline Bignum Make(std::vector<BignumWord> words) {
    Bignum x = BignumAlloc(static_cast<int32_t>(words.size()));
    for (size_t i = 0; i < words.size(); ++i) x[i + 1] = words[i];
    return x;
}

// Words 1..L of x, least significant first.
inline std::vector<BignumWord> WordsOf(const BignumWord* x) {
    return std::vector<BignumWord>(x + 1, x + 1 + x[0]);
}

// Expected L of a trimmed result of value v allocated with at least 1 word.
inline int32_t TrimmedLength(const Mpz& v) { return v.Words() > 0 ? v.Words() : 1; }

// Random operands, reproducible from the seed.
class OperandSource {
public:
    explicit OperandSource(uint64_t seed) : rng_(seed) {}

    uint32_t Word() {
        switch (Below(8)) {
            case 0: return 0;
            case 1: return 0xffffffffu;
            case 2: return 0x80000000u;
            case 3: return 1;
            default: return static_cast<uint32_t>(rng_());
        }
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    // Values of `words` words; often carry-heavy runs of all-ones or zeros.
    Bignum Value(int32_t words, int32_t extraZeros = 0) {
        Bignum x = BignumAlloc(words + extraZeros);
        const uint32_t style = Below(4);
        for (int32_t i = 1; i <= words; ++i) {
            if (style == 0)
                x[i] = Word();
            else if (style == 1)
                x[i] = Below(3) == 0 ? 0xffffffffu : static_cast<uint32_t>(rng_());
            else
                x[i] = static_cast<uint32_t>(rng_());
        }
        return x;
    }

    // 0..maxWords value words, a quarter of them with 1..3 zero words on top.
    Bignum Operand(int32_t maxWords) {
        const int32_t words = static_cast<int32_t>(Below(static_cast<uint32_t>(maxWords) + 1));
        const int32_t extra = Below(4) == 0 ? 1 + static_cast<int32_t>(Below(3)) : 0;
        return Value(words, extra);
    }

    enum class Top { kAny, kNoShift, kOne };
    enum class Parity { kAny, kOdd, kEven };

    // A modulus of exactly `words` words with a non-zero top word.
    Bignum Modulus(int32_t words, Top top, Parity parity) {
        Bignum m = Value(words);
        switch (top) {
            case Top::kNoShift: m[words] |= 0x80000000u; break;
            case Top::kOne: m[words] = 1; break;
            case Top::kAny:
                m[words] = static_cast<uint32_t>(rng_()) >> Below(32);
                if (m[words] == 0) m[words] = 1 + Below(0xffff);
                break;
        }
        if (parity == Parity::kOdd) m[1] |= 1;
        if (parity == Parity::kEven && (words > 1 || m[1] > 1)) m[1] &= ~1u;
        return m;
    }

    // Any of the shapes above, random length 1..maxWords.
    Bignum AnyModulus(int32_t maxWords, Parity parity) {
        const int32_t words = 1 + static_cast<int32_t>(Below(static_cast<uint32_t>(maxWords)));
        const Top tops[3] = {Top::kAny, Top::kNoShift, Top::kOne};
        return Modulus(words, tops[Below(3)], parity);
    }

private:
    std::mt19937_64 rng_;
};

#endif
