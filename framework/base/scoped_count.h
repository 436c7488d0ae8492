// ScopedCount: counts something under way (a request being handled, say) in
// an int for the lifetime of the guard: one more from its construction to
// its destruction. The int outlives the guard.
#ifndef KEYFERRY_FRAMEWORK_BASE_SCOPED_COUNT_H
#define KEYFERRY_FRAMEWORK_BASE_SCOPED_COUNT_H

class ScopedCount {
public:
    explicit ScopedCount(int& count) : m_count(count) { ++m_count; }
    ~ScopedCount() { --m_count; }
    ScopedCount(const ScopedCount&) = delete;
    ScopedCount& operator=(const ScopedCount&) = delete;

private:
    int& m_count;
};

#endif
