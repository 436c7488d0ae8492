#include "crypto/aes.h"

#include <cstring>

#include "framework/base/byte_order.h"
#include "framework/base/memory.h"

namespace {

// Multiplies by x in the field. A bit shifted out at the top stands for x^8, which reduces to
// 0x1b: 0x40 gives 0x80, and 0x80 gives 0x1b.
constexpr uint8_t GfDouble(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t GfMultiply(uint8_t a, uint8_t b) {
    // Adds, by XOR, the doubled a for each set bit of b: for b = 3 the product is a ^ 2a.
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = GfDouble(a);
        b >>= 1;
    }
    return product;
}

// Multiplicative inverse (a^254); 0 maps to 0.
constexpr uint8_t GfInverse(uint8_t a) {
    uint8_t result = 1;
    uint8_t square = a;
    // Square and multiply over the bits of 254, which are all set but the lowest. With a = 0 the
    // first multiplication makes the result 0, and it stays so.
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = GfMultiply(result, square);
        square = GfMultiply(square, square);
    }
    return result;
}

// Valid for n from 1 to 7; the cast drops the bits that the promotion to int keeps above bit 7.
constexpr uint8_t RotateLeft8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box, its inverse and the round tables, derived at compile time from
// the field arithmetic and the affine map of FIPS-197 section 5.1.1.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    uint32_t encrypt[256];  // MixColumns column of S[x]: (2s, s, s, 3s)
    uint32_t decrypt[256];  // InvMixColumns column of S^-1[x]: (14i, 9i, 13i, 11i)

    constexpr AesTables() : sbox(), inverseSbox(), encrypt(), decrypt() {
        for (int x = 0; x < 256; ++x) {
            // For x = 0 the inverse is 0 and only the constant remains, so sbox[0] is 0x63 and
            // inverseSbox[0x63] is 0.
            uint8_t b = GfInverse(static_cast<uint8_t>(x));
            uint8_t s = static_cast<uint8_t>(b ^ RotateLeft8(b, 1) ^ RotateLeft8(b, 2) ^ RotateLeft8(b, 3) ^
                                             RotateLeft8(b, 4) ^ 0x63);
            sbox[x] = s;
            inverseSbox[s] = static_cast<uint8_t>(x);
        }
        // A second pass is needed because the first fills inverseSbox in the order of s, so it is
        // complete only when that loop ends.
        for (int x = 0; x < 256; ++x) {
            uint8_t s = sbox[x];
            // Row 0 sits in the top byte. For x = 0, s is 0x63, 2s is 0xc6 and 3s is 0xa5, giving
            // 0xc66363a5.
            encrypt[x] = (static_cast<uint32_t>(GfMultiply(s, 2)) << 24) | (static_cast<uint32_t>(s) << 16) |
                         (static_cast<uint32_t>(s) << 8) | GfMultiply(s, 3);
            uint8_t i = inverseSbox[x];
            decrypt[x] = (static_cast<uint32_t>(GfMultiply(i, 14)) << 24) |
                         (static_cast<uint32_t>(GfMultiply(i, 9)) << 16) |
                         (static_cast<uint32_t>(GfMultiply(i, 13)) << 8) | GfMultiply(i, 11);
        }
    }
};

// Being constexpr, the tables are constants worked out by the compiler, with no start-up code to
// run before first use.
constexpr AesTables kAes{};

inline uint32_t Byte(uint32_t w, int shift) { return (w >> shift) & 0xff; }

// Column tables for rows 1..3 are the row-0 table rotated right by 8, 16, 24.
inline uint32_t Encrypt0(uint32_t x) { return kAes.encrypt[x]; }
// With encrypt[x] = (2s, s, s, 3s), the row 1 column is (3s, 2s, s, s). Rotating lets one 1 KB
// table per direction serve all four rows.
inline uint32_t Encrypt1(uint32_t x) { return RotateRight32(kAes.encrypt[x], 8); }
inline uint32_t Encrypt2(uint32_t x) { return RotateRight32(kAes.encrypt[x], 16); }
inline uint32_t Encrypt3(uint32_t x) { return RotateRight32(kAes.encrypt[x], 24); }
inline uint32_t Decrypt0(uint32_t x) { return kAes.decrypt[x]; }
inline uint32_t Decrypt1(uint32_t x) { return RotateRight32(kAes.decrypt[x], 8); }
inline uint32_t Decrypt2(uint32_t x) { return RotateRight32(kAes.decrypt[x], 16); }
inline uint32_t Decrypt3(uint32_t x) { return RotateRight32(kAes.decrypt[x], 24); }

// Substitutes the four bytes where they stand; the key schedule does its own rotation.
uint32_t SubWord(uint32_t w) {
    return (static_cast<uint32_t>(kAes.sbox[Byte(w, 24)]) << 24) | (static_cast<uint32_t>(kAes.sbox[Byte(w, 16)]) << 16) |
           (static_cast<uint32_t>(kAes.sbox[Byte(w, 8)]) << 8) | kAes.sbox[Byte(w, 0)];
}

// InvMixColumns of one word: decrypt[] undoes the S-box, so feed it S[b].
uint32_t InverseMixColumn(uint32_t w) {
    return Decrypt0(kAes.sbox[Byte(w, 24)]) ^ Decrypt1(kAes.sbox[Byte(w, 16)]) ^ Decrypt2(kAes.sbox[Byte(w, 8)]) ^
           Decrypt3(kAes.sbox[Byte(w, 0)]);
}

// Encrypts four column words in place: the first round key, then rounds - 1 table rounds, then a
// last round without column mixing.
void EncryptWords(const AesContext* c, uint32_t block[4]) {
    const uint32_t* rk = c->encryptKeys;
    uint32_t s0 = block[0] ^ rk[0], s1 = block[1] ^ rk[1], s2 = block[2] ^ rk[2], s3 = block[3] ^ rk[3];
    for (int round = 1; round < c->rounds; ++round) {
        rk += 4;
        // ShiftRows is done by the choice of words: row r of column j comes from column j + r,
        // modulo 4. The t words are needed because every old column is read by all four new ones.
        uint32_t t0 = Encrypt0(Byte(s0, 24)) ^ Encrypt1(Byte(s1, 16)) ^ Encrypt2(Byte(s2, 8)) ^ Encrypt3(Byte(s3, 0)) ^ rk[0];
        uint32_t t1 = Encrypt0(Byte(s1, 24)) ^ Encrypt1(Byte(s2, 16)) ^ Encrypt2(Byte(s3, 8)) ^ Encrypt3(Byte(s0, 0)) ^ rk[1];
        uint32_t t2 = Encrypt0(Byte(s2, 24)) ^ Encrypt1(Byte(s3, 16)) ^ Encrypt2(Byte(s0, 8)) ^ Encrypt3(Byte(s1, 0)) ^ rk[2];
        uint32_t t3 = Encrypt0(Byte(s3, 24)) ^ Encrypt1(Byte(s0, 16)) ^ Encrypt2(Byte(s1, 8)) ^ Encrypt3(Byte(s2, 0)) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round takes plain S-box bytes, as the encrypt table would mix the columns. With 10
    // rounds the loop has run 9 times and rk now points at words 40 to 43.
    rk += 4;
    const uint8_t* s = kAes.sbox;
    block[0] = ((static_cast<uint32_t>(s[Byte(s0, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s1, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s2, 8)]) << 8) | s[Byte(s3, 0)]) ^ rk[0];
    block[1] = ((static_cast<uint32_t>(s[Byte(s1, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s2, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s3, 8)]) << 8) | s[Byte(s0, 0)]) ^ rk[1];
    block[2] = ((static_cast<uint32_t>(s[Byte(s2, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s3, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s0, 8)]) << 8) | s[Byte(s1, 0)]) ^ rk[2];
    block[3] = ((static_cast<uint32_t>(s[Byte(s3, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s0, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s1, 8)]) << 8) | s[Byte(s2, 0)]) ^ rk[3];
}

// Has the same shape as EncryptWords, which works only because decryptKeys are stored in reverse
// round order with the inner ones already passed through InverseMixColumn.
void DecryptWords(const AesContext* c, uint32_t block[4]) {
    const uint32_t* rk = c->decryptKeys;
    uint32_t s0 = block[0] ^ rk[0], s1 = block[1] ^ rk[1], s2 = block[2] ^ rk[2], s3 = block[3] ^ rk[3];
    for (int round = 1; round < c->rounds; ++round) {
        rk += 4;
        // The rows shift the other way here: row r of column j comes from column j - r, modulo 4.
        uint32_t t0 = Decrypt0(Byte(s0, 24)) ^ Decrypt1(Byte(s3, 16)) ^ Decrypt2(Byte(s2, 8)) ^ Decrypt3(Byte(s1, 0)) ^ rk[0];
        uint32_t t1 = Decrypt0(Byte(s1, 24)) ^ Decrypt1(Byte(s0, 16)) ^ Decrypt2(Byte(s3, 8)) ^ Decrypt3(Byte(s2, 0)) ^ rk[1];
        uint32_t t2 = Decrypt0(Byte(s2, 24)) ^ Decrypt1(Byte(s1, 16)) ^ Decrypt2(Byte(s0, 8)) ^ Decrypt3(Byte(s3, 0)) ^ rk[2];
        uint32_t t3 = Decrypt0(Byte(s3, 24)) ^ Decrypt1(Byte(s2, 16)) ^ Decrypt2(Byte(s1, 8)) ^ Decrypt3(Byte(s0, 0)) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* s = kAes.inverseSbox;
    block[0] = ((static_cast<uint32_t>(s[Byte(s0, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s3, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s2, 8)]) << 8) | s[Byte(s1, 0)]) ^ rk[0];
    block[1] = ((static_cast<uint32_t>(s[Byte(s1, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s0, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s3, 8)]) << 8) | s[Byte(s2, 0)]) ^ rk[1];
    block[2] = ((static_cast<uint32_t>(s[Byte(s2, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s1, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s0, 8)]) << 8) | s[Byte(s3, 0)]) ^ rk[2];
    block[3] = ((static_cast<uint32_t>(s[Byte(s3, 24)]) << 24) | (static_cast<uint32_t>(s[Byte(s2, 16)]) << 16) |
                (static_cast<uint32_t>(s[Byte(s1, 8)]) << 8) | s[Byte(s0, 0)]) ^ rk[3];
}

// The first byte of each group of four lands in the top bits, matching the row order of the
// tables.
void LoadBlock(uint32_t words[4], const unsigned char* p) {
    for (int i = 0; i < 4; ++i) words[i] = LoadBigEndian32(p + 4 * i);
}

void StoreBlock(unsigned char* p, const uint32_t words[4]) {
    for (int i = 0; i < 4; ++i) StoreBigEndian32(p + 4 * i, words[i]);
}

// Leftover bytes are not counted, so the modes leave them unchanged: 47 gives 2 blocks, 15 or a
// negative length gives 0.
int32_t WholeBlocks(int32_t length) { return length > 0 ? length / 16 : 0; }

}  // namespace

// Returns 1 on success. Any length but 16, 24 or 32 bytes returns 0 before the context is touched,
// so an earlier key stays in place.
int AesSetKey(AesContext* c, const unsigned char* key, int32_t keyLength) {
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) return 0;
    const int nk = keyLength / 4;     // 4, 6, 8
    const int rounds = nk + 6;        // max(Nb, Nk) + 6 with Nb = 4
    const int total = 4 * (rounds + 1);  // 44, 52, 60 words
    uint32_t* w = c->encryptKeys;
    for (int i = 0; i < nk; ++i) w[i] = LoadBigEndian32(key + 4 * i);
    // Doubling in the field gives 1, 2, 4 up to 0x80, then 0x1b and 0x36; a 16-byte key uses all
    // ten.
    uint32_t roundConstant = 0x01;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = SubWord(RotateLeft32(temp, 8)) ^ (roundConstant << 24);
            roundConstant = GfDouble(static_cast<uint8_t>(roundConstant));
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys take this extra substitution, halfway through each group of eight
            // words.
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // Equivalent inverse cipher (FIPS-197 section 5.3.5).
    uint32_t* d = c->decryptKeys;
    // Decryption runs the rounds backwards, so its round 0 takes the last encryption key. For 10
    // rounds, round 1 takes words 36 to 39.
    for (int round = 0; round <= rounds; ++round) {
        for (int j = 0; j < 4; ++j) {
            uint32_t k = w[4 * (rounds - round) + j];
            // The first and last keys are added outside the table rounds, where no column mixing
            // happens, so they are copied as they are.
            d[4 * round + j] = (round == 0 || round == rounds) ? k : InverseMixColumn(k);
        }
    }
    // A shorter key leaves the tail unused, words 44 to 59 for 16 bytes. Zeroing it removes what a
    // longer earlier key left there.
    for (int i = total; i < 60; ++i) w[i] = d[i] = 0;
    c->rounds = rounds;
    std::memset(c->chain, 0, sizeof c->chain);
    return 1;
}

// Call this after AesSetKey, which zeroes the chaining value. Counter mode takes the same 16 bytes
// as its first counter.
void AesSetIv(AesContext* c, const unsigned char iv[16]) { LoadBlock(c->chain, iv); }

// in and out may be the same buffer, since the whole block is loaded before anything is stored.
// The chaining value is neither used nor changed.
void AesEncryptBlock(const AesContext* c, const unsigned char in[16], unsigned char out[16]) {
    uint32_t block[4];
    LoadBlock(block, in);
    EncryptWords(c, block);
    StoreBlock(out, block);
    WipeMemory(block, sizeof block);
}

void AesDecryptBlock(const AesContext* c, const unsigned char in[16], unsigned char out[16]) {
    uint32_t block[4];
    LoadBlock(block, in);
    DecryptWords(c, block);
    StoreBlock(out, block);
    WipeMemory(block, sizeof block);
}

void AesCbcDecrypt(AesContext* c, unsigned char* data, int32_t length) {
    uint32_t block[4];
    uint32_t saved[4];
    for (int32_t n = WholeBlocks(length); n > 0; --n, data += 16) {
        LoadBlock(block, data);
        // The ciphertext must be kept aside, because decrypting in place overwrites it and the
        // next block needs it as its chaining value.
        std::memcpy(saved, block, sizeof block);
        DecryptWords(c, block);
        for (int i = 0; i < 4; ++i) block[i] ^= c->chain[i];
        StoreBlock(data, block);
        std::memcpy(c->chain, saved, sizeof saved);
    }
    WipeMemory(block, sizeof block);  // plaintext
}

// Decrypts in place with a context of its own, so each call starts a new chain and a message
// cannot be split over several calls.
void Aes256CbcDecrypt(const unsigned char key[32], unsigned char* data, int length) {
    AesContext c;
    AesSetKey(&c, key, 32);  // sets a zero chaining value
    AesCbcDecrypt(&c, data, length);
    // The context holds the key itself in its first schedule words, so it is wiped before the
    // stack space is given up.
    WipeMemory(&c, sizeof c);
}
