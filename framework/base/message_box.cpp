#include "framework/base/message_box.h"

#include <atomic>

int PlatformMessageBox(void* owner, const char* text, const char* caption, unsigned type);

namespace {
std::atomic<MessageBoxHook> g_messageBoxHook{nullptr};
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) { return g_messageBoxHook.exchange(hook); }

int ShowMessageBox(void* owner, const char* text, const char* caption, unsigned type) {
    if (MessageBoxHook hook = g_messageBoxHook.load()) return hook(owner, text, caption, type);
    return PlatformMessageBox(owner, text, caption, type);
}
