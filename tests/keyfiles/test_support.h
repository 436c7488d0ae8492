// Shared helpers of the key-file tests: fixtures, exact-size buffers, the
// allocation ledger and the message-box recorder.
#ifndef KEYFERRY_TESTS_KEYFILES_TEST_SUPPORT_H
#define KEYFERRY_TESTS_KEYFILES_TEST_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hex.h"  // BytesOf

using Bytes = std::vector<unsigned char>;

// The bytes of tests/fixtures/keyfiles/<name>; fails the test when missing.
Bytes Fixture(const std::string& name);
std::string FixtureText(const std::string& name);
std::string FixturePassphrase();  // the passphrase of every "-enc" fixture

std::string ToText(const Bytes& bytes);

// The test's own reading of public-key lines, independent of the product's
// Base64: RFC 4648's alphabet, reading up to the first '=' (bad input fails
// the test and gives nothing); PubLineBlob decodes the blob of a
// "TYPE BASE64 [comment]" line.
Bytes DecodeBase64(const std::string& text);
Bytes PubLineBlob(const std::string& line);

// A heap block of exactly the data's size, so the sanitizer build catches
// any read past the end.
class ExactBuffer {
public:
    explicit ExactBuffer(const Bytes& bytes, size_t length);
    explicit ExactBuffer(const Bytes& bytes) : ExactBuffer(bytes, bytes.size()) {}
    const unsigned char* data() const { return m_data.get(); }
    int32_t length() const { return static_cast<int32_t>(m_length); }
    // The content is unchanged (callers promise never to write into it).
    bool Unchanged(const Bytes& original) const;

private:
    std::unique_ptr<unsigned char[]> m_data;
    size_t m_length;
};

// Counts the blocks handed out and taken back through the memory helpers
// while it lives, and looks for secrets in every block as it is released.
class AllocationLedger {
public:
    AllocationLedger();
    ~AllocationLedger();
    AllocationLedger(const AllocationLedger&) = delete;
    AllocationLedger& operator=(const AllocationLedger&) = delete;

    long Outstanding() const;
    long Released() const;
    // The size of the largest block handed out while the ledger was open.
    size_t LargestBlock() const;
    // Blocks released while they still held the given bytes.
    void WatchFor(const std::string& secret);
    int SecretsSeenInFreedBlocks() const;

    // Secret material in any of the forms it takes in memory: every 8-byte
    // run of the bytes as given (big-endian for numbers), and for a number
    // also every pair of adjacent 32-bit words in the order of a Bignum and
    // in the reverse order of the word arrays the arithmetic works on.
    // A block released with any of it inside has escaped a wipe.
    void WatchForBytes(const Bytes& secret);
    void WatchForNumber(const uint32_t* bignum);
    // Released blocks that still held watched material, and which of the
    // watched items (by the order they were added) the first one held.
    int BlocksReleasedHoldingSecrets() const;
    std::string FirstBlockHoldingSecrets() const;
};

// LoadPpkKey on an exact-size copy of a file's text, checking that the copy
// is left unchanged. key and error as LoadPpkKey set them; error starts as
// "untouched".
struct UserKey;
struct PpkLoadResult {
    UserKey* key = nullptr;
    const char* error = "untouched";
};
PpkLoadResult LoadPpkText(const std::string& text, const char* passphrase);

// An error text for comparisons: "(none)" for null.
std::string ErrorText(const char* error);

// The agent's identity list body of one kind (SSH-1 or SSH-2), as the core
// builds it, read under its lock.
Bytes IdentityListBody(bool ssh1);

// Records every message box instead of showing it.
struct ShownBox {
    void* owner;
    std::string text;
    std::string caption;
    unsigned type;
};
class MessageBoxRecorder {
public:
    MessageBoxRecorder();
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;
    const std::vector<ShownBox>& boxes() const;
    void Clear();
};

#endif
