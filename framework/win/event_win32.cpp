#include "framework/win/event.h"

CEvent::CEvent(BOOL initiallyOwn, BOOL manualReset)
    : m_event(CreateEventA(nullptr, manualReset, initiallyOwn, nullptr)) {}

BOOL CEvent::SetEvent() { return m_event ? ::SetEvent(m_event.Get()) : FALSE; }

BOOL CEvent::ResetEvent() { return m_event ? ::ResetEvent(m_event.Get()) : FALSE; }

DWORD CEvent::Wait(DWORD timeout) { return m_event ? WaitForSingleObject(m_event.Get(), timeout) : WAIT_FAILED; }
