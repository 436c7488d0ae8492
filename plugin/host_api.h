// The interfaces between KeePass 1.x and its plug-ins, as both sides see
// them: the host's services (HostApi, HostConfig, HostDatabase,
// HostUtilities), its records (HostEntry, HostMenuItem) and the plug-in's
// own interface (PluginApi). Every interface has COM layout (QueryInterface,
// AddRef, Release first; __stdcall); the slot of each operation is fixed,
// so unused slots are declared as placeholders that nobody calls. Texts are
// 8-bit ANSI.
//
// Shared by the plug-in and by the stand-in host, which include nothing
// else of each other.
#ifndef KEYFERRY_PLUGIN_HOST_API_H
#define KEYFERRY_PLUGIN_HOST_API_H

#include "framework/win/win32.h"
#include <unknwn.h>

#include <cstddef>
#include <cstdint>

// Interface and class identifiers.
inline constexpr GUID kIidPluginApi = {0x011653D1, 0xD7BC, 0x429C, {0x86, 0x32, 0xBA, 0xA2, 0x12, 0xF2, 0xBB, 0xC5}};
inline constexpr GUID kIidPluginApi2 = {0xF0A52511, 0x81F0, 0x4F3F, {0x96, 0xCF, 0x89, 0xB8, 0xD0, 0x2C, 0xAC, 0x08}};
inline constexpr GUID kIidHostApi = {0xF023A34A, 0xC6A9, 0x41BA, {0xAA, 0xF9, 0x8D, 0x9E, 0xC3, 0x29, 0xA4, 0x35}};
// Configuration store: the writable class and the one the settings dialog
// reads from; both offer kIidHostConfig.
inline constexpr GUID kClsidHostConfig = {0x6979084D, 0x5E9D, 0x43CB, {0x86, 0x08, 0x3A, 0xD8, 0x78, 0xB8, 0xE8, 0x29}};
inline constexpr GUID kClsidHostConfigReadOnly = {0xF8B7DF13, 0xC3EE, 0x4F58, {0x95, 0xE7, 0xE9, 0x31, 0xEB, 0x1F, 0xAA, 0x9F}};
inline constexpr GUID kIidHostConfig = {0x6F7B9713, 0xFC6E, 0x4FD6, {0xBF, 0x55, 0x04, 0x4D, 0xF9, 0xE7, 0x01, 0xB0}};
inline constexpr GUID kClsidHostDatabase = {0xBAD69DDB, 0x2D69, 0x4797, {0x9D, 0x47, 0xE1, 0x77, 0x22, 0x7F, 0x0E, 0x61}};
inline constexpr GUID kIidHostDatabase = {0x29A5C55A, 0x7100, 0x4A1E, {0xB7, 0x4D, 0x98, 0x6C, 0x0E, 0x08, 0x5A, 0xB2}};
inline constexpr GUID kClsidHostUtilities = {0x20803389, 0x8229, 0x4DAF, {0x80, 0x8E, 0x35, 0x7D, 0x84, 0xD9, 0xBD, 0x90}};
inline constexpr GUID kIidHostUtilities = {0x9700114E, 0x9178, 0x4337, {0xA2, 0x6F, 0x34, 0xA6, 0xDA, 0x91, 0xFB, 0xB4}};

inline bool SameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           a.Data4[0] == b.Data4[0] && a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] &&
           a.Data4[3] == b.Data4[3] && a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] &&
           a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}

constexpr HRESULT kResultOk = 0;
constexpr HRESULT kResultNoInterface = static_cast<HRESULT>(0x80004002);
constexpr HRESULT kResultFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kResultUnexpected = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT kResultNotImplemented = static_cast<HRESULT>(0x80004001);

// Capacity of the buffer HostConfig::ReadString fills, terminator included.
constexpr int kHostConfigTextCapacity = 2048;

// A database entry as the host keeps it; the plug-in reads the fields at
// these offsets. The password is readable only between
// HostDatabase::UnsealPassword and HostDatabase::SealPassword.
struct HostEntry {
    unsigned char uuid[16];
    uint32_t groupId;
    uint32_t imageId;
    char* title;
    char* url;
    char* userName;
    uint32_t passwordLength;
    char* password;
    char* notes;
    unsigned char times[28];  // creation, modification, access, expiry
    char* attachmentName;
    unsigned char* attachmentData;
    uint32_t attachmentSize;
};
static_assert(offsetof(HostEntry, title) == 24, "title pointer at 24");
static_assert(offsetof(HostEntry, password) == 40, "password pointer at 40");
static_assert(offsetof(HostEntry, attachmentName) == 76, "attachment name pointer at 76");
static_assert(offsetof(HostEntry, attachmentData) == 80, "attachment data pointer at 80");
static_assert(offsetof(HostEntry, attachmentSize) == 84, "attachment size at 84");

// One menu item handed to the host: six 32-bit words.
struct HostMenuItem {
    uint32_t flags;
    uint32_t state;
    uint32_t icon;
    const char* text;  // static, never freed
    uint32_t commandId;  // written by the host
    uint32_t reserved;
};
static_assert(sizeof(HostMenuItem) == 24, "six 32-bit words");

// Words of a menu item as the host reads them (zero: a plain command item
// with no icon).
constexpr uint32_t kHostMenuCheckItem = 1;  // flags: a check item; state 1 shows it checked
constexpr uint32_t kHostMenuTitle = 4;      // flags: the item that heads the plug-in's items
constexpr uint32_t kHostIconShowKeys = 34;  // icon: the number of the host's icon "&Show Keys" shows

// Host event codes delivered to PluginApi::HandleEvent.
constexpr DWORD kEventMenuCommand = 1;
constexpr DWORD kEventConfigure = 2;
constexpr DWORD kEventAbout = 3;
constexpr DWORD kEventDatabaseOpened = 26;
constexpr DWORD kEventDatabaseSaved = 49;

// The host's main window: its tray icon and the unlock command.
constexpr UINT kHostTrayIconId = 157;
constexpr UINT kHostTrayCallbackMessage = WM_APP + 10;
static_assert(kHostTrayCallbackMessage == 32778, "the host's tray message");
constexpr UINT kHostUnlockCommand = 32867;

// The plug-in's interface. Slot 8 onwards belongs to the plug-in object.
struct PluginApi : public IUnknown {
    virtual BOOL STDMETHODCALLTYPE HandleEvent(DWORD code, LPARAM argument1, LPARAM argument2) = 0;  // 3
    virtual const char* STDMETHODCALLTYPE PropertyValue(const char* name) = 0;                    // 4
    virtual HRESULT STDMETHODCALLTYPE SetPropertyValue(const char* name, const char* value) = 0;  // 5
    virtual DWORD STDMETHODCALLTYPE MenuItemCount() = 0;                                          // 6
    virtual HostMenuItem* STDMETHODCALLTYPE MenuItems() = 0;                                      // 7
};

struct HostApi : public IUnknown {
    // 3: a new object of the class through the interface, into *object (one
    // reference for the caller). 0 on success.
    virtual HRESULT STDMETHODCALLTYPE RequestObject(const GUID& classId, const GUID& interfaceId, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    // 5: the host's service of the class through the interface (one
    // reference for the caller). 0 on success.
    virtual HRESULT STDMETHODCALLTYPE RequestService(const GUID& classId, const GUID& interfaceId, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused10() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused11() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused12() = 0;
    virtual HWND STDMETHODCALLTYPE MainWindow() = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE Unused14() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused15() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused16() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused17() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused18() = 0;
    // 19: nonzero while a database is open; 0 with none or while locked.
    virtual BOOL STDMETHODCALLTYPE IsDatabaseOpen() = 0;
};

struct HostConfig : public IUnknown {
    // 3: copies the value of key into buffer (kHostConfigTextCapacity bytes,
    // terminated); nonzero when the key exists, and then only.
    virtual BOOL STDMETHODCALLTYPE ReadString(const char* key, char* buffer) = 0;
    virtual BOOL STDMETHODCALLTYPE WriteString(const char* key, const char* text) = 0;  // 4
    virtual BOOL STDMETHODCALLTYPE ReadFlag(const char* key, BOOL defaultValue) = 0;    // 5
    virtual BOOL STDMETHODCALLTYPE WriteFlag(const char* key, BOOL value) = 0;          // 6
};

struct HostDatabase : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    virtual int STDMETHODCALLTYPE EntryCount() = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    // 9: the entry at index (0 <= index < EntryCount()), owned by the host.
    virtual HostEntry* STDMETHODCALLTYPE EntryAt(DWORD index) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused10() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused11() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused12() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused13() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused14() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused15() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused16() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused17() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused18() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused19() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused20() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused21() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused22() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused23() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused24() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused25() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused26() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused27() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused28() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused29() = 0;
    virtual void STDMETHODCALLTYPE SealPassword(HostEntry* entry) = 0;    // 30
    virtual void STDMETHODCALLTYPE UnsealPassword(HostEntry* entry) = 0;  // 31
};

struct HostUtilities : public IUnknown {
    // 3: shows a file chooser starting from the path in buffer (capacity
    // bytes); afterwards buffer holds the path to show.
    virtual BOOL STDMETHODCALLTYPE ChooseFile(DWORD mode, const char* pattern, char* buffer, DWORD capacity) = 0;
};

// The three exports, by these undecorated names.
using KpInitializeLibraryFn = HRESULT(__cdecl*)();
using KpCreateInstanceFn = HRESULT(__cdecl*)(const GUID& interfaceId, void** object, IUnknown* host);
using KpReleaseLibraryFn = HRESULT(__cdecl*)();

#endif
