#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "memory.h"
#include "message_box.h"

#ifndef KEYFERRY_KEYFILE_FIXTURES
#error "KEYFERRY_KEYFILE_FIXTURES must name the fixture folder"
#endif

Bytes Fixture(const std::string& name) {
    std::ifstream in(std::string(KEYFERRY_KEYFILE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FixtureText(const std::string& name) { return ToText(Fixture(name)); }

std::string FixturePassphrase() { return FixtureText("passphrase.txt"); }

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

ExactBuffer::ExactBuffer(const Bytes& bytes, size_t length)
    : m_data(new unsigned char[length ? length : 1]), m_length(length) {
    if (length) std::memcpy(m_data.get(), bytes.data(), length);
}

bool ExactBuffer::Unchanged(const Bytes& original) const {
    if (m_length > original.size()) return false;
    return m_length == 0 || std::memcmp(m_data.get(), original.data(), m_length) == 0;
}

namespace {

struct LedgerState {
    std::mutex mutex;
    std::map<void*, size_t> live;
    std::string secret;
    int secretsSeen = 0;
};
LedgerState g_ledger;

void OnAlloc(void* block, size_t bytes) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    g_ledger.live[block] = bytes;
}

void OnFree(void* block) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    auto it = g_ledger.live.find(block);
    if (it == g_ledger.live.end()) return;  // handed out before the ledger opened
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
    g_ledger.live.erase(it);
}

const MemoryObserver kLedgerObserver = {OnAlloc, OnFree};

std::vector<ShownBox> g_boxes;

int RecordBox(void* owner, const char* text, const char* caption, unsigned type) {
    g_boxes.push_back(ShownBox{owner, text ? text : "", caption ? caption : "", type});
    return kIdOk;
}

}  // namespace

AllocationLedger::AllocationLedger() {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    g_ledger.live.clear();
    g_ledger.secret.clear();
    g_ledger.secretsSeen = 0;
    SetMemoryObserver(&kLedgerObserver);
}

AllocationLedger::~AllocationLedger() { SetMemoryObserver(nullptr); }

long AllocationLedger::Outstanding() const {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
    return static_cast<long>(g_ledger.live.size());
}

void AllocationLedger::WatchFor(const std::string& secret) {
    std::lock_guard<std::mutex> guard(g_ledger.mutex);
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
