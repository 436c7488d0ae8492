// The block buffering the streaming digests share (internal to crypto/).
#ifndef KEYFERRY_CRYPTO_DIGEST_BLOCKS_H
#define KEYFERRY_CRYPTO_DIGEST_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Feeds length bytes at p through a digest's partial block of kBlockSize
// bytes, of which *used (< kBlockSize) are filled: compress(block) runs for
// each block completed, the buffered one first, then whole blocks straight
// from p; the rest is buffered and *used updated (< kBlockSize again).
// p may not overlap block.
template <size_t kBlockSize, typename Compress>
void AddToBlocks(unsigned char* block, uint32_t* used, const unsigned char* p, size_t length,
                 Compress compress) {
    size_t filled = *used;
    if (filled > 0) {
        size_t take = kBlockSize - filled < length ? kBlockSize - filled : length;
        std::memcpy(block + filled, p, take);
        filled += take;
        p += take;
        length -= take;
        if (filled < kBlockSize) {
            *used = static_cast<uint32_t>(filled);
            return;
        }
        compress(block);
    }
    for (; length >= kBlockSize; length -= kBlockSize, p += kBlockSize) compress(p);
    std::memcpy(block, p, length);
    *used = static_cast<uint32_t>(length);
}

#endif
