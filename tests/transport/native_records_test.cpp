// Reading the records the native layer returns stays inside the size it
// returned: a stand-in layer writes records followed by bytes that a reader
// going too far would take in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transport/handle_object_info.h"
#include "transport/native_layer.h"
#include "transport/system_handle_list.h"

namespace {

constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// What the stand-in queries answer.
struct FakeAnswers {
    // Handle table: the count it states, the entries it writes, the size it
    // needs (0: it fits in any block), and whether a query fails outright.
    DWORD statedCount = 0;
    DWORD writtenEntries = 0;
    ULONG neededSize = 0;
    bool fail = false;
    std::vector<ULONG> tableBlockSizes;  // the sizes the reader offered
    // Object records: the bytes returned (the returned size), then filler
    // written behind them inside the block.
    std::vector<unsigned char> record;
    bool textPointerOutside = false;
};
FakeAnswers g_answers;

void PutUnit(std::vector<unsigned char>* out, uint16_t unit) {
    out->push_back(static_cast<unsigned char>(unit));
    out->push_back(static_cast<unsigned char>(unit >> 8));
}

LONG WINAPI FakeQuerySystemInformation(ULONG informationClass, void* buffer, ULONG length, ULONG* returned) {
    if (informationClass != 16) return -1;
    g_answers.tableBlockSizes.push_back(length);
    if (g_answers.fail) return -1;
    if (g_answers.neededSize > length) {
        if (returned) *returned = g_answers.neededSize;
        return kInfoLengthMismatch;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memset(bytes, 0x5A, length);  // what a reader must not take for entries
    std::memcpy(bytes, &g_answers.statedCount, 4);
    for (DWORD i = 0; i < g_answers.writtenEntries; ++i) {
        SystemHandleEntry entry = {100 + i, 7, 0, static_cast<USHORT>(4 * (i + 1)), 0, 0};
        std::memcpy(bytes + 4 + 16 * i, &entry, 16);
    }
    if (returned) *returned = 4 + 16 * g_answers.writtenEntries;
    return 0;
}

LONG WINAPI FakeQueryObject(HANDLE, ULONG, void* buffer, ULONG length, ULONG* returned) {
    const std::vector<unsigned char>& record = g_answers.record;
    if (!buffer || length < record.size() + 64) {
        if (returned) *returned = static_cast<ULONG>(record.size() + 64);
        return kInfoLengthMismatch;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memcpy(bytes, record.data(), record.size());
    for (ULONG i = static_cast<ULONG>(record.size()); i + 1 < length; i += 2) {
        bytes[i] = 'X';  // UTF-16 "X" behind the record, no terminator
        bytes[i + 1] = 0;
    }
    if (record.size() >= 8) {
        // A counted string's text pointer, relative in the stand-in record.
        uint32_t offset;
        std::memcpy(&offset, bytes + 4, 4);
        uintptr_t text = g_answers.textPointerOutside ? reinterpret_cast<uintptr_t>(bytes) + length + 16
                                                      : reinterpret_cast<uintptr_t>(bytes) + offset;
        std::memcpy(bytes + 4, &text, sizeof text);
    }
    if (returned) *returned = static_cast<ULONG>(record.size());
    return 0;
}

class NativeRecords : public ::testing::Test {
protected:
    void SetUp() override {
        g_answers = FakeAnswers();
        layer = GetNativeLayer();
        layer.querySystemInformation = FakeQuerySystemInformation;
        layer.queryObject = FakeQueryObject;
        SetNativeLayer(&layer);
        event.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    }
    void TearDown() override { SetNativeLayer(nullptr); }

    NativeLayer layer;
    KernelHandle event;  // any handle of this process: the stand-in answers
};

TEST_F(NativeRecords, TableEntriesStayInsideTheReturnedSize) {
    g_answers.statedCount = 1000;  // more than the record holds
    g_answers.writtenEntries = 3;
    SystemHandleTable table;
    ASSERT_TRUE(table.Query());
    ASSERT_EQ(table.Count(), 3u);
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(table.Entry(i).processId, 100 + i);
        EXPECT_EQ(table.Entry(i).handle, 4 * (i + 1));
        EXPECT_EQ(table.Entry(i).objectType, 7);
    }
    g_answers.statedCount = 2;  // fewer than written: the stated count holds
    ASSERT_TRUE(table.Query());
    EXPECT_EQ(table.Count(), 2u);
}

TEST_F(NativeRecords, TableBlockGrowsToTheSizeNeeded) {
    g_answers.statedCount = g_answers.writtenEntries = 1500;  // 24004 bytes
    g_answers.neededSize = 4 + 16 * 1500;
    SystemHandleTable table;
    ASSERT_TRUE(table.Query());
    EXPECT_EQ(table.Count(), 1500u);
    EXPECT_EQ(g_answers.tableBlockSizes, (std::vector<ULONG>{8192, 4 + 16 * 1500 + 256}));
    // A table that fits is queried twice into the first block.
    g_answers = FakeAnswers();
    g_answers.statedCount = g_answers.writtenEntries = 2;
    ASSERT_TRUE(table.Query());
    EXPECT_EQ(g_answers.tableBlockSizes, (std::vector<ULONG>{8192, 8192}));
    g_answers.fail = true;
    EXPECT_FALSE(table.Query());
    EXPECT_EQ(table.Count(), 0u);
}

TEST_F(NativeRecords, TypeNameEndsWithTheRecord) {
    g_answers.record.assign(96, 0);
    for (char c : std::string("Sect")) PutUnit(&g_answers.record, static_cast<uint16_t>(c));
    CString name("unchanged");
    ASSERT_TRUE(QueryObjectTypeName(event.Get(), name));
    EXPECT_EQ(name, "Sect");
    g_answers.record.resize(95);  // too short to hold a name
    name = "unchanged";
    EXPECT_FALSE(QueryObjectTypeName(event.Get(), name));
    EXPECT_EQ(name, "unchanged");
}

TEST_F(NativeRecords, ObjectNameStaysInsideItsCountAndTheRecord) {
    // Counted string of 4 units at offset 8, no terminator; "X" follows.
    auto record = [](uint16_t lengthBytes, uint16_t capacity, const std::string& text) {
        std::vector<unsigned char> r;
        PutUnit(&r, lengthBytes);
        PutUnit(&r, capacity);
        for (int i = 0; i < 4; ++i) r.push_back(i == 0 ? 8 : 0);  // text at offset 8
        for (char c : text) PutUnit(&r, static_cast<uint16_t>(static_cast<unsigned char>(c)));
        return r;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> record;
        bool outside;
        bool ok;
        std::string name;
    } cases[] = {
        {"terminated by the record's end", record(8, 8, "abcd"), false, true, "abcd"},
        {"longer count than the record", record(200, 200, "abcd"), false, true, "abcd"},
        {"count shorter than the text", record(4, 8, "abcd"), false, true, "ab"},
        {"no name", record(0, 0, ""), false, true, ""},
        {"text pointer outside the record", record(8, 8, "abcd"), true, false, "unchanged"},
        {"record shorter than a counted string", std::vector<unsigned char>{8, 0, 8, 0}, false, false, "unchanged"},
    };
    for (const Case& c : cases) {
        g_answers.record = c.record;
        g_answers.textPointerOutside = c.outside;
        CString name("unchanged");
        EXPECT_EQ(QueryObjectName(event.Get(), name), c.ok) << c.what;
        EXPECT_EQ(name.str(), c.name) << c.what;
    }
}

}  // namespace
