// Host objects of the tests' own, for driving the plug-in without kphost:
// a configuration object over a map, and the HostApi slots a fake host does
// not use.
#ifndef KEYFERRY_TESTS_WINDOWS_FAKE_HOST_H
#define KEYFERRY_TESTS_WINDOWS_FAKE_HOST_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "plugin/host_api.h"

// A configuration object reading the test's map (null: an empty store).
// Writes are refused unless it is given a map for them. It counts itself in *live while it exists and deletes
// itself at its last Release; it starts with one reference, the caller's.
class FakeConfig final : public HostConfig {
public:
    // written null: writes are refused; else they land there (flags as
    // decimal text) and succeed.
    FakeConfig(const std::map<std::string, std::string>* values, long* live,
               std::map<std::string, std::string>* written = nullptr)
        : m_values(values), m_live(live), m_written(written) {
        ++*m_live;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return kResultNoInterface;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0) {
            --*m_live;
            delete this;
        }
        return left;
    }
    BOOL STDMETHODCALLTYPE ReadString(const char* key, char* buffer) override {
        const std::string* value = Find(key);
        if (!value) return FALSE;
        std::string cut = value->substr(0, kHostConfigTextCapacity - 1);
        std::memcpy(buffer, cut.c_str(), cut.size() + 1);
        return TRUE;
    }
    BOOL STDMETHODCALLTYPE WriteString(const char* key, const char* text) override {
        if (!m_written) return FALSE;
        (*m_written)[key] = text;
        return TRUE;
    }
    BOOL STDMETHODCALLTYPE ReadFlag(const char* key, BOOL defaultValue) override {
        const std::string* value = Find(key);
        return value ? std::atoi(value->c_str()) : defaultValue;
    }
    BOOL STDMETHODCALLTYPE WriteFlag(const char* key, BOOL value) override {
        if (!m_written) return FALSE;
        (*m_written)[key] = std::to_string(value);
        return TRUE;
    }

private:
    const std::string* Find(const char* key) const {
        if (!m_values) return nullptr;
        auto found = m_values->find(key);
        return found == m_values->end() ? nullptr : &found->second;
    }

    ULONG m_refs = 1;
    const std::map<std::string, std::string>* m_values;
    long* m_live;
    std::map<std::string, std::string>* m_written;
};

// The HostApi slots that the plug-in never calls.
class FakeHostApiBase : public HostApi {
public:
#define KF_UNUSED_SLOT(n) \
    HRESULT STDMETHODCALLTYPE Unused##n() override { return kResultNotImplemented; }
    KF_UNUSED_SLOT(4) KF_UNUSED_SLOT(6) KF_UNUSED_SLOT(7) KF_UNUSED_SLOT(8) KF_UNUSED_SLOT(9) KF_UNUSED_SLOT(10)
    KF_UNUSED_SLOT(11) KF_UNUSED_SLOT(12) KF_UNUSED_SLOT(14) KF_UNUSED_SLOT(15) KF_UNUSED_SLOT(16)
    KF_UNUSED_SLOT(17) KF_UNUSED_SLOT(18)
#undef KF_UNUSED_SLOT
};

// A host object that outlives every use (its reference count is not kept):
// no interfaces to query, no services, and a configuration object over
// values for every RequestObject. Tests override what their host does
// differently.
class FakeStaticHost : public FakeHostApiBase {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return kResultNoInterface;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE RequestObject(const GUID&, const GUID&, void** object) override {
        *object = static_cast<HostConfig*>(new FakeConfig(&values, &live));
        return kResultOk;
    }
    HRESULT STDMETHODCALLTYPE RequestService(const GUID&, const GUID&, void** object) override {
        *object = nullptr;
        return kResultFail;
    }

    std::map<std::string, std::string> values;
    long live = 0;  // configuration objects not yet released
};

#endif
