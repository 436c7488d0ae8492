// The Windows channel's WM_COPYDATA path on a real agent thread and hidden
// window, driven from the test's thread as a client would: the refusals, the
// owner rule on mappings with explicit owners, the view's real size, and a
// client that rewrites its mapping while the request is answered.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/agent/fake_agent_test.h"
#include "tests/support/windows/fake_host.h"
#include "plugin/host_globals.h"
#include "transport/mapped_request.h"
#include "transport/pageant_thread.h"
#include "pipe/process_sids.h"
#include "plugin/request_notification.h"
#include "framework/win/win32.h"

#include <sddl.h>  // after the Windows headers it needs

namespace {

constexpr ULONG_PTR kAgentCopyDataId = 0x804E50BA;

class FakeHost : public FakeStaticHost {
public:
    // No balloons: the notification step lets every request through.
    FakeHost() { values = {{"Keyferry_BalloonReq", "0"}, {"Keyferry_BalloonInfo", "0"}}; }
    HWND STDMETHODCALLTYPE MainWindow() override { return nullptr; }
    BOOL STDMETHODCALLTYPE IsDatabaseOpen() override { return 1; }
};

// The SID of a text such as "S-1-5-18", in memory of LocalAlloc.
LocalMemory SidFromText(const char* text) {
    PSID sid = nullptr;
    ConvertStringSidToSidA(text, &sid);
    return LocalMemory(sid);
}

// A named mapping of the test's own, made with an explicit owner (and a
// DACL that lets everyone in, so that only the owner rule decides).
class ClientMapping {
public:
    ClientMapping(PSID owner, DWORD size, DWORD sectionFlags = 0) {
        static int serial = 0;
        name = "KfCopyDataTest" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial);
        SECURITY_DESCRIPTOR descriptor;
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        if (owner) SetSecurityDescriptorOwner(&descriptor, owner, FALSE);
        SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
        mapping.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE | sectionFlags, 0, size,
                                         name.c_str()));
        if (mapping) view = static_cast<unsigned char*>(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0));
    }
    ~ClientMapping() {
        if (view) UnmapViewOfFile(view);
    }
    void Write(const Bytes& bytes) { std::memcpy(view, bytes.data(), bytes.size()); }
    Bytes Read(size_t n) const { return Bytes(view, view + n); }
    // The reply at offset 0: 4 plus its length field.
    Bytes Reply() const {
        uint32_t length = (uint32_t(view[0]) << 24) | (uint32_t(view[1]) << 16) | (uint32_t(view[2]) << 8) | view[3];
        return Read(4 + length);
    }

    std::string name;
    KernelHandle mapping;
    unsigned char* view = nullptr;
};

const Bytes kListRequest = {0, 0, 0, 1, 11};

class CopyData : public FakeAgentTest {
protected:
    void SetUp() override {
        FakeAgentTest::SetUp();
        g_hostApi = &host;
        ASSERT_TRUE(thread.CreateThread());
        ASSERT_EQ(thread.WaitUntilStarted(10000), static_cast<DWORD>(WAIT_OBJECT_0));
        window = FindWindowA("Pageant", "Pageant");
        ASSERT_NE(window, nullptr);
        user = GetUserSid();
        defaultOwner = GetDefaultOwnerSid();
        ASSERT_TRUE(user && defaultOwner);
    }
    void TearDown() override {
        EXPECT_NE(thread.CloseAndWait(), 0);
        g_hostApi = nullptr;
        FakeAgentTest::TearDown();
    }

    LRESULT Send(ULONG_PTR id, const void* data, DWORD size) {
        COPYDATASTRUCT record = {id, size, const_cast<void*>(data)};
        return SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    }
    LRESULT Send(const ClientMapping& mapping) {
        return Send(kAgentCopyDataId, mapping.name.c_str(), static_cast<DWORD>(mapping.name.size() + 1));
    }
    // Keys whose identity list is a little above 5000 bytes.
    void InsertLongList() {
        for (int i = 0; i < 5; ++i) Insert(&kFakeRsa, "key" + std::to_string(i), std::string(1000, 'a' + i));
    }

    FakeHost host;
    CPageantThread thread{kHostAgentWindowHooks};
    HWND window = nullptr;
    SidCopy user, defaultOwner;
};

TEST_F(CopyData, RefusalsLeaveTheMappingUntouched) {
    ClientMapping mapping(user.Get(), 8192);
    ASSERT_NE(mapping.view, nullptr);
    std::string name = mapping.name;
    std::string unterminated = name;  // cbData without the zero
    std::string missing = name + "-missing";
    struct Case {
        const char* what;
        ULONG_PTR id;
        const char* data;
        DWORD size;
    } cases[] = {
        {"another dwData", 0x804E50BB, name.c_str(), static_cast<DWORD>(name.size() + 1)},
        {"dwData 0", 0, name.c_str(), static_cast<DWORD>(name.size() + 1)},
        {"unterminated name", kAgentCopyDataId, unterminated.c_str(), static_cast<DWORD>(unterminated.size())},
        {"empty record", kAgentCopyDataId, name.c_str(), 0},
        {"no such mapping", kAgentCopyDataId, missing.c_str(), static_cast<DWORD>(missing.size() + 1)},
    };
    for (const Case& c : cases) {
        mapping.Write(kListRequest);
        EXPECT_EQ(Send(c.id, c.data, c.size), 0) << c.what;
        EXPECT_EQ(mapping.Read(5), kListRequest) << c.what;
    }
    // The same mapping, properly named, is answered: the empty list.
    EXPECT_EQ(Send(mapping), 1);
    EXPECT_EQ(mapping.Reply(), (Bytes{0, 0, 0, 5, 12, 0, 0, 0, 0}));
}

TEST_F(CopyData, OwnerRule) {
    char* userText = nullptr;
    char* ownerText = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(user.Get(), &userText));
    ASSERT_TRUE(ConvertSidToStringSidA(defaultOwner.Get(), &ownerText));
    LocalMemory userTextMemory(userText), ownerTextMemory(ownerText);
    // Wine's process object is owned by the administrators' group, not the
    // user: the two accepted owners differ there.
    EXPECT_STRNE(userText, ownerText);

    LocalMemory system = SidFromText("S-1-5-18");
    LocalMemory otherUser = SidFromText("S-1-5-21-1-2-3-1001");
    struct Case {
        const char* what;
        PSID owner;
        bool answered;
    } cases[] = {
        {"the user", user.Get(), true},
        {"the process's owner", defaultOwner.Get(), true},
        {"the system", static_cast<PSID>(system.Get()), false},
        {"another user", static_cast<PSID>(otherUser.Get()), false},
    };
    for (const Case& c : cases) {
        ClientMapping mapping(c.owner, 8192);
        ASSERT_NE(mapping.view, nullptr) << c.what;
        mapping.Write(kListRequest);
        EXPECT_EQ(Send(mapping), c.answered ? 1 : 0) << c.what;
        const Bytes emptyList = {0, 0, 0, 5, 12, 0, 0, 0, 0};
        EXPECT_EQ(mapping.Reply(), c.answered ? emptyList : kListRequest) << c.what;
    }
}

TEST_F(CopyData, OwnerComparison) {
    LocalMemory a = SidFromText("S-1-5-21-7-8-9-1000");
    LocalMemory a2 = SidFromText("S-1-5-21-7-8-9-1000");
    LocalMemory b = SidFromText("S-1-5-32-544");
    LocalMemory c = SidFromText("S-1-5-21-7-8-9-1001");
    PSID pa = a.Get(), pa2 = a2.Get(), pb = b.Get(), pc = c.Get();
    EXPECT_TRUE(IsAcceptedMappingOwner(pa2, pa, pb));  // equal SIDs, not the same memory
    EXPECT_TRUE(IsAcceptedMappingOwner(pb, pa, pb));   // the default owner
    EXPECT_FALSE(IsAcceptedMappingOwner(pc, pa, pb));  // another user of the same domain
    EXPECT_FALSE(IsAcceptedMappingOwner(nullptr, pa, pb));
    EXPECT_FALSE(IsAcceptedMappingOwner(pa, nullptr, pb));
    EXPECT_FALSE(IsAcceptedMappingOwner(pa, pa, nullptr));
    // An object without an owner (so Wine makes a mapping without a
    // descriptor) is never accepted.
    ClientMapping ownerless(nullptr, 8192);
    ASSERT_NE(ownerless.view, nullptr);
    EXPECT_FALSE(MappingOwnerIsAccepted(ownerless.mapping.Get()));
    ClientMapping owned(user.Get(), 8192);
    EXPECT_TRUE(MappingOwnerIsAccepted(owned.mapping.Get()));
}

TEST_F(CopyData, ReplyMustFitInTheView) {
    InsertLongList();
    Bytes list = IdentityList();
    ASSERT_GT(list.size() + 5, 4096u);
    ASSERT_LT(list.size() + 5, 8192u);
    Bytes expected = Cat({U32(static_cast<uint32_t>(list.size() + 1)), Bytes{12}, list});
    struct Case {
        DWORD size, flags;
        bool fits;
    } cases[] = {
        {8192, 0, true},
        {65536, 0, true},
        {4096, 0, false},     // one page
        {100, 0, false},      // the view is still the whole page
        {65536, SEC_RESERVE, false},  // only the first page committed
        {300000, 0, true},            // the capacity stops at 256 KiB
    };
    for (const Case& c : cases) {
        ClientMapping mapping(user.Get(), c.size, c.flags);
        ASSERT_NE(mapping.view, nullptr) << c.size;
        if (c.flags & SEC_RESERVE) {
            ASSERT_NE(VirtualAlloc(mapping.view, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
        }
        const int capacity = c.size > 262144 ? 262144 : static_cast<int>(c.size);
        EXPECT_EQ(MappedRequestCapacity(mapping.view), c.size >= 8192 && !c.flags ? capacity : 4096) << c.size;
        mapping.Write(kListRequest);
        EXPECT_EQ(Send(mapping), 1) << c.size;
        EXPECT_EQ(mapping.Reply(), c.fits ? expected : kFailure) << c.size;
    }
}

TEST_F(CopyData, RequestReachingPastTheViewGetsTheFailureReply) {
    ClientMapping mapping(user.Get(), 4096);
    Bytes request = Frame(13, Cat({Str(FakePublicBlob("ssh-rsa", "k")), Str(Bytes(5000, 'x'))}));
    mapping.Write(Bytes(request.begin(), request.begin() + 4096));
    EXPECT_EQ(Send(mapping), 1);
    EXPECT_EQ(mapping.Reply(), kFailure);
}

// The key's signing runs while the request is answered: there it rewrites
// the client's view, as a hostile client could at that moment. Answered in
// the view itself, the data to sign (read from the view) would have changed
// under the signer.
unsigned char* g_hostileView = nullptr;
unsigned char* HostileSign(void* key, const unsigned char* data, int dataLength, SignatureHash, int* length) {
    if (g_hostileView) std::memset(g_hostileView, 0xEE, 8192);
    return kFakeDss.sign(key, data, dataLength, kDefaultHash, length);
}

KeyAlgorithm g_hostileAlgorithm;  // outlives the keys of the test: freed at TearDown

TEST_F(CopyData, ClientRewritingTheMappingMeanwhileGetsTheReplyToWhatItSent) {
    g_hostileAlgorithm = kFakeDss;
    g_hostileAlgorithm.sign = HostileSign;
    Insert(&g_hostileAlgorithm, "hostile", "rewrites");
    ClientMapping mapping(user.Get(), 8192);
    Bytes data = {'d', 'a', 't', 'a'};
    Bytes request = Frame(13, Cat({Str(FakePublicBlob("ssh-dss", "hostile")), Str(data)}));
    mapping.Write(request);
    g_hostileView = mapping.view;
    EXPECT_EQ(Send(mapping), 1);
    g_hostileView = nullptr;
    Bytes signature = FakeSignature(data, "hostile");
    Bytes expected = Cat({U32(static_cast<uint32_t>(signature.size() + 5)), Bytes{14},
                          Str(signature)});
    EXPECT_EQ(mapping.Reply(), expected);
    // Behind the reply the view keeps what the client wrote last.
    for (size_t i = expected.size(); i < 8192; ++i) ASSERT_EQ(mapping.view[i], 0xEE) << i;
}

TEST_F(CopyData, AddRequestsKeyFieldsAreZeroedInTheView) {
    ClientMapping mapping(user.Get(), 8192);
    std::memset(mapping.view, 0x77, 8192);
    Bytes request = Frame(17, Cat({Str(std::string("ssh-rsa")), Str(std::string("secret-payload")),
                                   Str(std::string("comment"))}));
    mapping.Write(request);
    EXPECT_EQ(Send(mapping), 1);
    EXPECT_EQ(mapping.Read(5), (Bytes{0, 0, 0, 1, 6}));
    for (size_t i = 5; i < request.size(); ++i) ASSERT_EQ(mapping.view[i], 0) << i;
    for (size_t i = request.size(); i < 8192; ++i) ASSERT_EQ(mapping.view[i], 0x77) << i;
    EXPECT_EQ(IdentityList(), Cat({U32(1), Str(FakePublicBlob("ssh-rsa", "secret-payload")),
                                   Str(std::string("comment"))}));
}

// With a balloon setting on, the requesting program is looked for first.
class CopyDataWithBalloons : public CopyData {
protected:
    void SetUp() override {
        host.values = {{"Keyferry_BalloonReq", "1"}, {"Keyferry_BalloonInfo", "0"}};
        CopyData::SetUp();
    }
};

TEST_F(CopyDataWithBalloons, RequestIsStillAnswered) {
    ClientMapping mapping(user.Get(), 8192);
    mapping.Write(kListRequest);
    EXPECT_EQ(Send(mapping), 1);
    EXPECT_EQ(mapping.Reply(), (Bytes{0, 0, 0, 5, 12, 0, 0, 0, 0}));
}

}  // namespace
