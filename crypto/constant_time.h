// Comparing secret-derived bytes without a data-dependent early exit.
#ifndef KEYFERRY_CRYPTO_CONSTANT_TIME_H
#define KEYFERRY_CRYPTO_CONSTANT_TIME_H

#include <cstddef>

// True when a[0..n-1] equals b[0..n-1]. Reads all n bytes of both whatever
// they hold, and decides only at the end, so the time taken depends on n
// alone, never on where the first difference lies. n == 0 gives true.
bool ConstantTimeEqual(const void* a, const void* b, size_t n);

#endif
