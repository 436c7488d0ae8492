// Finding the program behind a request: the section holders in the system's
// handle table, against helper processes of the test's own. Each helper is
// started (and waited for) before the table is read: Wine 8's wineserver
// can crash when the table is read while processes start (see
// hostile_clients_test.py).
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "transport/handle_object_info.h"
#include "tests/support/windows/helper_process.h"
#include "transport/native_layer.h"
#include "transport/requesting_program.h"
#include "transport/system_handle_list.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A mapping name no other process holds.
std::string UniqueName(const char* stem) {
    static int serial = 0;
    return std::string(stem) + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial);
}

class RequestingProgram : public ::testing::Test {
protected:
    void SetUp() override {
        holderPath = ProgramBesideThis("handle_holder.exe");
        mapping = UniqueName("KfHeldMapping");
        ASSERT_TRUE(holder.Start(holderPath, "--mapping " + mapping + " --events 50")) << holderPath;
    }

    std::string holderPath;
    std::string mapping;
    HelperProcess holder;
};

TEST_F(RequestingProgram, NativeLayerIsFoundInNtdllOnly) {
    EXPECT_TRUE(GetNativeLayer().complete);
    EXPECT_TRUE(LookUpNativeLayer(GetModuleHandleA("ntdll.dll")).complete);
    EXPECT_FALSE(LookUpNativeLayer(GetModuleHandleA("kernel32.dll")).complete);
    EXPECT_FALSE(LookUpNativeLayer(nullptr).complete);
    EXPECT_GE(GetNativeLayer().majorVersion, 5u);
}

TEST_F(RequestingProgram, FindsTheHolderByTheNameSuffixRule) {
    std::string upper = mapping;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        bool found;
    } cases[] = {
        {mapping, true},
        {mapping.substr(5), true},                      // any tail of the object name
        {"BaseNamedObjects\\" + mapping, true},         // directory and name
        {"\\" + mapping, true},
        {upper, false},                                 // letter case counts
        {mapping + "x", false},
        {"x" + mapping, false},
        {std::string(400, 'A') + mapping, false},       // longer than the object's name
        {UniqueName("KfNobodyHolds"), false},
    };
    for (const Case& c : cases) {
        CString path("unchanged");
        BOOL found = FindRequestingProgram(c.name.c_str(), path);
        EXPECT_EQ(found != 0, c.found) << c.name;
        if (c.found)
            EXPECT_EQ(Lower(path.str()), Lower(holderPath)) << c.name;
        else
            EXPECT_EQ(path, "unchanged") << c.name;
    }
}

// A section of this process is found with its own handle; a code unit above
// 255 of its name compares as its low 8 bits (U+0141 as 0x41, "A").
TEST_F(RequestingProgram, OwnSectionAndWideCharactersByTheirLowByte) {
    std::string stem = UniqueName("KfWide");
    std::wstring wide(stem.begin(), stem.end());
    wide += L"\x0141z";
    KernelHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, wide.c_str()));
    ASSERT_TRUE(mapping);
    CString path;
    ASSERT_TRUE(FindRequestingProgram((stem + "Az").c_str(), path));
    EXPECT_EQ(Lower(path.str()), Lower(ProgramBesideThis("transport_test.exe")));
    EXPECT_FALSE(FindRequestingProgram((stem + "az").c_str(), path));
}

TEST_F(RequestingProgram, WithoutTheNativeLayerNothingIsFound) {
    NativeLayer missing = GetNativeLayer();
    missing.queryInformationFile = nullptr;
    missing.complete = false;
    SetNativeLayer(&missing);
    CString path("unchanged");
    EXPECT_FALSE(FindRequestingProgram(mapping.c_str(), path));
    SystemHandleTable table;
    EXPECT_FALSE(table.Query());
    SetNativeLayer(nullptr);
    EXPECT_EQ(path, "unchanged");
    EXPECT_TRUE(FindRequestingProgram(mapping.c_str(), path));
}

TEST_F(RequestingProgram, ProgramPathOfAProcessId) {
    CString path("unchanged");
    ASSERT_TRUE(GetProcessProgramPath(holder.ProcessId(), path));
    EXPECT_EQ(Lower(path.str()), Lower(holderPath));
    ASSERT_TRUE(GetProcessProgramPath(GetCurrentProcessId(), path));
    EXPECT_EQ(Lower(path.str()), Lower(ProgramBesideThis("transport_test.exe")));
    path = "unchanged";
    EXPECT_FALSE(GetProcessProgramPath(0xFFFFFFF0u, path));  // no such process
    EXPECT_EQ(path, "unchanged");
}

TEST_F(RequestingProgram, ObjectTypeAndNameOfOwnHandles) {
    std::string name = UniqueName("KfOwnMapping");
    KernelHandle named(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
    KernelHandle unnamed(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    KernelHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(named && unnamed && event);
    CString text;
    ASSERT_TRUE(QueryObjectTypeName(named.Get(), text));
    EXPECT_EQ(text, "Section");
    ASSERT_TRUE(QueryObjectTypeName(event.Get(), text));
    EXPECT_EQ(text, "Event");
    ASSERT_TRUE(QueryObjectName(named.Get(), text));
    ASSERT_GT(text.GetLength(), static_cast<int>(name.size()));
    EXPECT_EQ(text.Right(static_cast<int>(name.size()) + 1), ("\\" + name).c_str());
    ASSERT_TRUE(QueryObjectName(unnamed.Get(), text));
    EXPECT_EQ(text, "");
    // The per-call forms, on this process's handle values.
    USHORT value = static_cast<USHORT>(reinterpret_cast<uintptr_t>(named.Get()));
    ASSERT_TRUE(GetHandleTypeName(value, GetCurrentProcessId(), text));
    EXPECT_EQ(text, "Section");
    ASSERT_TRUE(GetHandleObjectName(value, GetCurrentProcessId(), text));
    EXPECT_EQ(text.Right(static_cast<int>(name.size())), name.c_str());
    text = "unchanged";
    EXPECT_FALSE(GetHandleTypeName(value, 0xFFFFFFF0u, text));  // no such holder
    EXPECT_EQ(text, "unchanged");
}

// The list built with one type reading per type number and one open per
// holder equals the list of every entry's own type reading, over one
// snapshot of the table; compared on the processes of this test, whose
// handles stay put while it runs (other processes may close handles between
// the two walks).
TEST_F(RequestingProgram, SectionListEqualsTheListOfEveryEntrysOwnType) {
    HelperProcess second;
    std::string other = UniqueName("KfSecondHolder");
    ASSERT_TRUE(second.Start(holderPath, "--mapping " + other + " --mapping " + other + "b --events 200"));
    std::set<DWORD> ours = {GetCurrentProcessId(), holder.ProcessId(), second.ProcessId()};

    SystemHandleTable table;
    ASSERT_TRUE(table.Query());
    ASSERT_GT(table.Count(), 250u);
    HolderProcesses holders;
    ObjectTypeNames types;
    CSystemHandleList list;
    list.FillFrom(table, holders, types);

    std::vector<std::pair<DWORD, USHORT>> cached, perEntry;
    for (int i = 0; i < list.GetCount(); ++i)
        if (ours.count(list[i].processId)) cached.emplace_back(list[i].processId, list[i].handle);
    std::set<BYTE> typeNumbers;
    std::set<DWORD> processes;
    for (DWORD i = 0; i < table.Count(); ++i) {
        SystemHandleEntry entry = table.Entry(i);
        typeNumbers.insert(entry.objectType);
        processes.insert(entry.processId);
        if (!ours.count(entry.processId)) continue;
        CString type;
        if (GetHandleTypeName(entry.handle, entry.processId, type) && type == "Section")
            perEntry.emplace_back(entry.processId, entry.handle);
    }
    EXPECT_EQ(cached, perEntry);
    // Both helpers' sections are there: 1 and 2.
    int firstCount = 0, secondCount = 0;
    for (const auto& e : cached) {
        firstCount += e.first == holder.ProcessId();
        secondCount += e.first == second.ProcessId();
    }
    EXPECT_EQ(firstCount, 1);
    EXPECT_EQ(secondCount, 2);
    // The cost: one type reading per type number (a number is read again
    // only after a failed reading, which Wine does not give), one open per
    // holder process.
    EXPECT_LE(types.ReadCount(), static_cast<int>(typeNumbers.size()));
    EXPECT_LE(holders.OpenedCount(), static_cast<int>(processes.size()));
}

}  // namespace
