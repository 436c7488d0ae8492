// A whole file's bytes for the benchmark programs (empty when it cannot be
// read).
#ifndef KEYFERRY_BENCH_READ_FILE_H
#define KEYFERRY_BENCH_READ_FILE_H

#include <cstdio>
#include <string>
#include <vector>

inline std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

#endif
