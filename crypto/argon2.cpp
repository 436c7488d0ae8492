#include "crypto/argon2.h"

#include <cstring>

#include "crypto/argon2_compress.h"

#include "crypto/blake2b.h"
#include "framework/base/byte_order.h"
#include "framework/base/memory.h"

namespace {

constexpr uint32_t kVersion = 0x13;
constexpr size_t kBlockBytes = 1024;
constexpr int kBlockWords = kArgon2BlockWords;
constexpr uint32_t kSlices = 4;
constexpr uint32_t kMaxLanes = 0xffffff;

struct Block {
    uint64_t v[kBlockWords];
};

// Scratch blocks of one derivation, wiped once at its end rather than
// after every compression, and the compression chosen for this processor
// (argon2_compress.h).
struct Scratch {
    uint64_t words[kArgon2ScratchWords];
    Argon2CompressFunction compress;
};

inline void Compress(const Block& x, const Block& y, Block* next, bool accumulate, Scratch* s) {
    s->compress(x.v, y.v, next->v, accumulate, s->words);
}

void LoadBlock(Block* block, const unsigned char* bytes) {
    for (int i = 0; i < kBlockWords; ++i) block->v[i] = LoadLittleEndian64(bytes + 8 * i);
}

void StoreBlock(unsigned char* bytes, const Block& block) {
    for (int i = 0; i < kBlockWords; ++i) StoreLittleEndian64(bytes + 8 * i, block.v[i]);
}

void AddWord(Blake2bHasher* h, uint32_t value) {
    unsigned char word[4];
    StoreLittleEndian32(word, value);
    Blake2bAdd(h, word, sizeof word);
}

void AddField(Blake2bHasher* h, const void* bytes, size_t length) {
    AddWord(h, static_cast<uint32_t>(length));
    Blake2bAdd(h, bytes, length);
}

// Where one derivation stands: the geometry and the block array.
struct Fill {
    Argon2Type type;
    uint32_t passes;
    uint32_t lanes;
    uint32_t blockCount;  // m' = 4 x lanes x segmentLength
    uint32_t laneLength;  // blockCount / lanes
    uint32_t segmentLength;
    Block* memory;  // lane l, column c at memory[l * laneLength + c]
};

// The pseudo-random values of data-independent addressing: each address
// block is G(0, G(0, Z)) over the input block Z whose counter goes up by one.
struct Addresses {
    Block input;
    Block address;
    Block zero;
};

void NextAddresses(Addresses* a, Scratch* s) {
    ++a->input.v[6];
    Compress(a->zero, a->input, &a->address, false, s);
    Block first = a->address;
    Compress(a->zero, first, &a->address, false, s);
    WipeMemory(&first, sizeof first);
}

// The column of the reference block in refLane for the block at column
// index of slice in pass (RFC 9106 section 3.4.1.2, mapping J1 into the
// allowed area).
uint32_t ReferenceColumn(const Fill& f, uint32_t pass, uint32_t slice, uint32_t index, uint32_t j1,
                         bool sameLane) {
    uint32_t areaSize;
    if (pass == 0) {
        if (slice == 0) {
            areaSize = index - 1;
        } else if (sameLane) {
            areaSize = slice * f.segmentLength + index - 1;
        } else {
            areaSize = slice * f.segmentLength - (index == 0 ? 1 : 0);
        }
    } else {
        areaSize = f.laneLength - f.segmentLength + (sameLane ? index - 1 : 0u - (index == 0 ? 1u : 0u));
    }
    uint64_t x = (static_cast<uint64_t>(j1) * j1) >> 32;
    uint64_t y = (static_cast<uint64_t>(areaSize) * x) >> 32;
    uint32_t relative = areaSize - 1 - static_cast<uint32_t>(y);
    uint32_t start = 0;
    if (pass != 0 && slice != kSlices - 1) start = (slice + 1) * f.segmentLength;
    // (start + relative) mod laneLength, both terms below laneLength <= 2^21:
    // no 64-bit division, which a 32-bit build would call a routine for.
    uint32_t column = start + relative;
    if (column >= f.laneLength) column -= f.laneLength;
    return column;
}

void FillSegment(const Fill& f, uint32_t pass, uint32_t slice, uint32_t lane, Addresses* a, Scratch* s) {
    const bool independent =
        f.type == Argon2Type::kArgon2i || (f.type == Argon2Type::kArgon2id && pass == 0 && slice < 2);
    uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;
    if (independent) {
        std::memset(&a->input, 0, sizeof a->input);
        a->input.v[0] = pass;
        a->input.v[1] = lane;
        a->input.v[2] = slice;
        a->input.v[3] = f.blockCount;
        a->input.v[4] = f.passes;
        a->input.v[5] = static_cast<uint32_t>(f.type);
        if (first != 0) NextAddresses(a, s);
    }
    Block* laneStart = f.memory + static_cast<size_t>(lane) * f.laneLength;
    uint32_t column = slice * f.segmentLength + first;
    uint32_t previous = column == 0 ? f.laneLength - 1 : column - 1;
    for (uint32_t index = first; index < f.segmentLength; ++index, ++column) {
        uint64_t random;
        if (independent) {
            if (index % kBlockWords == 0) NextAddresses(a, s);
            random = a->address.v[index % kBlockWords];
        } else {
            random = laneStart[previous].v[0];
        }
        uint32_t refLane = static_cast<uint32_t>(random >> 32) % f.lanes;
        if (pass == 0 && slice == 0) refLane = lane;
        const bool sameLane = refLane == lane;
        uint32_t refColumn = ReferenceColumn(f, pass, slice, index, static_cast<uint32_t>(random), sameLane);
        const Block& reference = f.memory[static_cast<size_t>(refLane) * f.laneLength + refColumn];
        Compress(laneStart[previous], reference, &laneStart[column], pass != 0, s);
        previous = column;
    }
}

}  // namespace

void Argon2Hash(const void* input, size_t inputLength, unsigned char* out, size_t outLength) {
    Blake2bHasher h;
    unsigned char lengthWord[4];
    StoreLittleEndian32(lengthWord, static_cast<uint32_t>(outLength));
    if (outLength <= kBlake2bMaxOutput) {
        Blake2bBegin(&h, outLength, nullptr, 0);
        Blake2bAdd(&h, lengthWord, sizeof lengthWord);
        Blake2bAdd(&h, input, inputLength);
        Blake2bFinish(&h, out);
        return;
    }
    // V1 = H(T || input), V(i+1) = H(Vi); the first 32 bytes of each Vi
    // but the last, which gives all of its (T - 32r) bytes.
    unsigned char v[kBlake2bMaxOutput];
    Blake2bBegin(&h, kBlake2bMaxOutput, nullptr, 0);
    Blake2bAdd(&h, lengthWord, sizeof lengthWord);
    Blake2bAdd(&h, input, inputLength);
    Blake2bFinish(&h, v);
    size_t remaining = outLength;
    while (remaining > kBlake2bMaxOutput) {
        std::memcpy(out, v, 32);
        out += 32;
        remaining -= 32;
        Blake2bOnce(v, sizeof v, v, remaining > kBlake2bMaxOutput ? kBlake2bMaxOutput : remaining);
    }
    std::memcpy(out, v, remaining);
    WipeMemory(v, sizeof v);
}

bool Argon2ParametersValid(const Argon2Parameters& parameters, size_t tagLength) {
    const uint32_t type = static_cast<uint32_t>(parameters.type);
    if (type > static_cast<uint32_t>(Argon2Type::kArgon2id)) return false;
    if (parameters.lanes == 0 || parameters.lanes > kMaxLanes) return false;
    if (parameters.passes == 0) return false;
    if (parameters.memoryKiB > kArgon2MaxMemoryKiB) return false;
    // 8 x lanes <= 8 x 0xffffff cannot overflow 32 bits.
    if (parameters.memoryKiB < 8 * parameters.lanes) return false;
    return tagLength >= 4 && tagLength <= 0xffffffffu;
}

bool Argon2Derive(const Argon2Parameters& parameters, const void* password, size_t passwordLength,
                  const void* salt, size_t saltLength, const void* secret, size_t secretLength,
                  const void* associated, size_t associatedLength, unsigned char* tag, size_t tagLength,
                  bool* outOfMemory) {
    if (outOfMemory) *outOfMemory = false;
    if (!Argon2ParametersValid(parameters, tagLength)) return false;
    const uint64_t kMaxField = 0xffffffffu;
    if (passwordLength > kMaxField || saltLength > kMaxField || secretLength > kMaxField ||
        associatedLength > kMaxField) {
        return false;
    }

    Fill f;
    f.type = parameters.type;
    f.passes = parameters.passes;
    f.lanes = parameters.lanes;
    f.segmentLength = parameters.memoryKiB / (kSlices * parameters.lanes);  // >= 2 since m >= 8p
    f.laneLength = f.segmentLength * kSlices;
    f.blockCount = f.laneLength * f.lanes;  // <= memoryKiB
    // The one allocation that may fail: its size is the caller's input.
    // Nothing secret has been computed yet when it does.
    f.memory = static_cast<Block*>(TryAllocArray(f.blockCount, kBlockBytes));
    if (!f.memory) {
        if (outOfMemory) *outOfMemory = true;
        return false;
    }

    // H0 over the parameters and the four inputs (RFC 9106 section 3.2).
    unsigned char h0[kBlake2bMaxOutput + 8];
    Blake2bHasher h;
    Blake2bBegin(&h, kBlake2bMaxOutput, nullptr, 0);
    AddWord(&h, parameters.lanes);
    AddWord(&h, static_cast<uint32_t>(tagLength));
    AddWord(&h, parameters.memoryKiB);
    AddWord(&h, parameters.passes);
    AddWord(&h, kVersion);
    AddWord(&h, static_cast<uint32_t>(parameters.type));
    AddField(&h, password, passwordLength);
    AddField(&h, salt, saltLength);
    AddField(&h, secret, secretLength);
    AddField(&h, associated, associatedLength);
    Blake2bFinish(&h, h0);

    // The first two blocks of each lane: H'^1024(H0 || column || lane).
    unsigned char blockBytes[kBlockBytes];
    for (uint32_t lane = 0; lane < f.lanes; ++lane) {
        for (uint32_t column = 0; column < 2; ++column) {
            StoreLittleEndian32(h0 + kBlake2bMaxOutput, column);
            StoreLittleEndian32(h0 + kBlake2bMaxOutput + 4, lane);
            Argon2Hash(h0, sizeof h0, blockBytes, sizeof blockBytes);
            LoadBlock(&f.memory[static_cast<size_t>(lane) * f.laneLength + column], blockBytes);
        }
    }
    WipeMemory(h0, sizeof h0);

    Scratch* scratch = AllocArrayOf<Scratch>(1);
    scratch->compress = Argon2ChooseCompress();
    Addresses* addresses = AllocArrayOf<Addresses>(1);
    std::memset(addresses, 0, sizeof *addresses);
    // Slice by slice, and within a slice lane by lane: a segment refers only
    // to its own lane and to finished slices of the others.
    for (uint32_t pass = 0; pass < f.passes; ++pass) {
        for (uint32_t slice = 0; slice < kSlices; ++slice) {
            for (uint32_t lane = 0; lane < f.lanes; ++lane) FillSegment(f, pass, slice, lane, addresses, scratch);
        }
    }

    // The tag: H'^T of the XOR of every lane's last block.
    Block final = f.memory[f.laneLength - 1];
    for (uint32_t lane = 1; lane < f.lanes; ++lane) {
        const Block& last = f.memory[static_cast<size_t>(lane) * f.laneLength + f.laneLength - 1];
        for (int i = 0; i < kBlockWords; ++i) final.v[i] ^= last.v[i];
    }
    StoreBlock(blockBytes, final);
    Argon2Hash(blockBytes, sizeof blockBytes, tag, tagLength);

    WipeMemory(blockBytes, sizeof blockBytes);
    WipeMemory(&final, sizeof final);
    WipeMemory(scratch, sizeof *scratch);
    FreeMemory(scratch);
    WipeMemory(addresses, sizeof *addresses);
    FreeMemory(addresses);
    WipeMemory(f.memory, static_cast<size_t>(f.blockCount) * kBlockBytes);
    FreeMemory(f.memory);
    return true;
}
