// HostObject<Interface>: holds one reference to an interface object handed
// across the host and plug-in boundary (the host's RequestObject and
// RequestService to the plug-in, KpCreateInstance's plug-in object to the
// host) and gives it back with Release() when the holder goes out of scope
// or is reset, on every path.
#ifndef KEYFERRY_PLUGIN_HOST_OBJECT_H
#define KEYFERRY_PLUGIN_HOST_OBJECT_H

template <typename Interface>
class HostObject {
public:
    HostObject() : m_object(nullptr) {}
    ~HostObject() { Reset(); }
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

    explicit operator bool() const { return m_object != nullptr; }
    Interface* Get() const { return m_object; }
    Interface* operator->() const { return m_object; }

    // Releases the held object (if any) and gives the place a host call
    // stores a new reference into, as the void** out parameter it takes.
    void** Receive() {
        Reset();
        return reinterpret_cast<void**>(&m_object);
    }
    // Releases the held object, if any.
    void Reset() {
        if (m_object) m_object->Release();
        m_object = nullptr;
    }

private:
    Interface* m_object;
};

#endif
