/*
 * Gives the key-file tests their common tools: reading fixtures, decoding public-key lines,
 * checking that input buffers stay untouched, and watching memory and message boxes through hooks.
 * The two recorders work the same way: the constructor resets state at file scope and then
 * installs a callback, the callbacks fill that state, and the destructor uninstalls them. Since
 * that state is shared, only one recorder of each kind may live at a time. Watched secrets must be
 * registered before the blocks holding them are released, because the search runs at release.
 */
#include "tests/keyfiles/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

#include "agent/agent_core.h"
#include "framework/base/memory.h"
#include "framework/base/message_box.h"
#include "keyfiles/ppk_reader.h"

#ifndef KEYFERRY_KEYFILE_FIXTURES
#error "KEYFERRY_KEYFILE_FIXTURES must name the fixture folder"
#endif

Bytes Fixture(const std::string& name) {
    std::ifstream in(std::string(KEYFERRY_KEYFILE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    // The check above does not stop the test, so a missing file still arrives here and yields
    // empty bytes. Binary mode keeps line endings exactly as stored.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FixtureText(const std::string& name) { return ToText(Fixture(name)); }

// Nothing is trimmed: a line break at the end of the file would become part of the passphrase.
std::string FixturePassphrase() { return FixtureText("passphrase.txt"); }

std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes DecodeBase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) {
            ADD_FAILURE() << "bad Base64 in test data";
            return {};
        }
        bits = bits << 6 | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // count is the number of bits not yet written out. For "TWFu" the first two values are
            // 19 and 22, so bits is 1238 and count 12; shifting right by the remaining 4 gives 77,
            // 'M'. The cast drops bits already written, and leftovers at the end, such as the 4
            // after "TQ==", are discarded.
            out.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    return out;
}

Bytes PubLineBlob(const std::string& line) {
    const size_t a = line.find(' ');
    const size_t b = line.find_first_of(" \n", a + 1);
    // For "ssh-rsa AAAA me", a is 7 and b is 12, so 4 characters from index 8 are taken. Without a
    // comment or line break b is npos, and substr cuts the huge count down to the rest of the
    // line.
    return DecodeBase64(line.substr(a + 1, b - a - 1));
}

// A zero length still allocates one byte, so data() is never null. length may be less than the
// size of bytes, to give a truncated file, but must not exceed it.
ExactBuffer::ExactBuffer(const Bytes& bytes, size_t length)
    : m_data(new unsigned char[length ? length : 1]), m_length(length) {
    if (length) std::memcpy(m_data.get(), bytes.data(), length);
}

// Compares only the first m_length bytes, so a truncated buffer can be checked against the full
// original.
bool ExactBuffer::Unchanged(const Bytes& original) const {
    if (m_length > original.size()) return false;
    return m_length == 0 || std::memcmp(m_data.get(), original.data(), m_length) == 0;
}

namespace {

// Kept at file scope because the observer callbacks are plain functions with no ledger object to
// refer to. The mutex guards every field, as blocks may come and go on several threads.
struct LedgerState {
    std::mutex mutex;
    std::map<void*, size_t> live;
    long released = 0;
    size_t largest = 0;  // the largest block handed out since the ledger opened
    std::string secret;
    int secretsSeen = 0;
    std::unordered_map<uint64_t, int> patterns;  // 8 bytes as read from memory -> item
    int items = 0;
    int blocksHoldingSecrets = 0;
    std::string firstHolding;
};
LedgerState g_ledger;

uint64_t Load8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Fewer than 8 bytes add no pattern, while 12 bytes add 5, at offsets 0 to 4. emplace keeps the
// earlier entry, so a run shared by two items is reported under the first.
void AddPatterns(const Bytes& bytes, int item) {
    for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
        const uint64_t v = Load8(bytes.data() + i);
        if (v != 0) g_ledger.patterns.emplace(v, item);  // zeros are what a wipe leaves
    }
}

// Looks for watched material in a block about to be released.
void ScanForPatterns(const unsigned char* p, size_t bytes) {
    for (size_t i = 0; i + 8 <= bytes; ++i) {
        auto hit = g_ledger.patterns.find(Load8(p + i));
        if (hit != g_ledger.patterns.end()) {
            if (g_ledger.blocksHoldingSecrets++ == 0) {
                g_ledger.firstHolding = std::to_string(bytes) + "-byte block, offset " + std::to_string(i) +
                                        ", watched item " + std::to_string(hit->second);
            }
            // One hit is enough: the count is of blocks, not of matches within them.
            return;
        }
    }
}

void OnAlloc(void* block, size_t bytes) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    g_ledger.live[block] = bytes;
    if (bytes > g_ledger.largest) g_ledger.largest = bytes;
}

// Must run while the block is still readable, as it searches the contents. The pattern search and
// the search for the single secret are independent, so one block can raise both counters.
void OnFree(void* block) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    auto it = g_ledger.live.find(block);
    if (it == g_ledger.live.end()) return;  // handed out before the ledger opened
#ifdef VALGRIND_MAKE_MEM_DEFINED
    // The scan reads whole blocks, also bytes the program never wrote (the
    // unused end of a section sized for its line count).
    VALGRIND_MAKE_MEM_DEFINED(block, it->second);
#endif
    ++g_ledger.released;
    if (!g_ledger.patterns.empty()) ScanForPatterns(static_cast<const unsigned char*>(block), it->second);
    const std::string& s = g_ledger.secret;
    if (!s.empty() && it->second >= s.size()) {
        const unsigned char* p = static_cast<const unsigned char*>(block);
        for (size_t i = 0; i + s.size() <= it->second; ++i) {
            if (std::memcmp(p + i, s.data(), s.size()) == 0) {
                ++g_ledger.secretsSeen;
                break;
            }
        }
    }
    // Erased last, since the size in the entry bounds both searches. The address can then be
    // handed out again as a new block.
    g_ledger.live.erase(it);
}

const MemoryObserver kLedgerObserver = {OnAlloc, OnFree};

std::vector<ShownBox> g_boxes;

int RecordBox(void* owner, const char* text, const char* caption, unsigned type) {
    g_boxes.push_back(ShownBox{owner, text ? text : "", caption ? caption : "", type});
    // Answers as if the user had pressed OK, so the calling code carries on without waiting.
    return kIdOk;
}

}  // namespace

AllocationLedger::AllocationLedger() {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    g_ledger.live.clear();
    g_ledger.secret.clear();
    g_ledger.secretsSeen = 0;
    g_ledger.released = 0;
    g_ledger.largest = 0;
    g_ledger.patterns.clear();
    g_ledger.items = 0;
    g_ledger.blocksHoldingSecrets = 0;
    g_ledger.firstHolding.clear();
    // Installed only after the reset, so that no callback's record is wiped by it.
    SetMemoryObserver(&kLedgerObserver);
}

AllocationLedger::~AllocationLedger() { SetMemoryObserver(nullptr); }

long AllocationLedger::Outstanding() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return static_cast<long>(g_ledger.live.size());
}

size_t AllocationLedger::LargestBlock() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return g_ledger.largest;
}

long AllocationLedger::Released() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return g_ledger.released;
}

void AllocationLedger::WatchForBytes(const Bytes& secret) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    AddPatterns(secret, g_ledger.items++);
}

// Word 0 holds the word count and the words follow, least significant first. For {2, 0x05060708,
// 0x01020304} the big-endian form is the bytes 01 to 08. Leading zeros are dropped first, so the
// patterns do not depend on padding. A number of a single significant word gives at most 4 bytes
// and no pair, and so is not watched.
void AllocationLedger::WatchForNumber(const uint32_t* bignum) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    const int item = g_ledger.items++;
    uint32_t length = bignum[0];
    while (length > 0 && bignum[length] == 0) --length;
    Bytes bigEndian;
    for (uint32_t i = length; i >= 1; --i) {
        for (int b = 3; b >= 0; --b) bigEndian.push_back(static_cast<unsigned char>(bignum[i] >> (8 * b)));
    }
    while (!bigEndian.empty() && bigEndian.front() == 0) bigEndian.erase(bigEndian.begin());
    AddPatterns(bigEndian, item);
    for (uint32_t i = 1; i < length; ++i) {
        uint32_t pair[2] = {bignum[i], bignum[i + 1]};
        Bytes ascending(reinterpret_cast<unsigned char*>(pair), reinterpret_cast<unsigned char*>(pair) + 8);
        std::swap(pair[0], pair[1]);
        Bytes descending(reinterpret_cast<unsigned char*>(pair), reinterpret_cast<unsigned char*>(pair) + 8);
        AddPatterns(ascending, item);
        AddPatterns(descending, item);
    }
}

int AllocationLedger::BlocksReleasedHoldingSecrets() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return g_ledger.blocksHoldingSecrets;
}

std::string AllocationLedger::FirstBlockHoldingSecrets() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return g_ledger.firstHolding;
}

void AllocationLedger::WatchFor(const std::string& secret) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    // Replaces the earlier secret, unlike the pattern watches, which add up. An empty string turns
    // this search off.
    g_ledger.secret = secret;
}

int AllocationLedger::SecretsSeenInFreedBlocks() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return g_ledger.secretsSeen;
}

MessageBoxRecorder::MessageBoxRecorder() {
    g_boxes.clear();
    SetMessageBoxHook(RecordBox);
}
MessageBoxRecorder::~MessageBoxRecorder() { SetMessageBoxHook(nullptr); }
const std::vector<ShownBox>& MessageBoxRecorder::boxes() const { return g_boxes; }
void MessageBoxRecorder::Clear() { g_boxes.clear(); }

Bytes IdentityListBody(bool ssh1) {
    CAgentCore* core = GetAgentCore();
    CSingleLock lock(core->m_lock);
    int length = 0;
    unsigned char* list = ssh1 ? core->BuildSsh1IdentityList(&length) : core->BuildSsh2IdentityList(&length);
    // Copied before the list is freed, with the lock held until the function returns.
    Bytes body(list, list + length);
    FreeMemory(list);
    return body;
}

PpkLoadResult LoadPpkText(const std::string& text, const char* passphrase) {
    ExactBuffer buffer(BytesOf(text));
    PpkLoadResult r;
    // The key is handed on to the caller; nothing here frees it.
    r.key = LoadPpkKey(buffer.data(), buffer.length(), passphrase, &r.error);
    EXPECT_TRUE(buffer.Unchanged(BytesOf(text)));
    return r;
}

std::string ErrorText(const char* error) { return error ? error : "(none)"; }
