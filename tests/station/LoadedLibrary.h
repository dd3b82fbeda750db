#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

// Which file a program runs a camera library from, as the loader chose it: the drop-in tests
// tell ours from a stand-in by it.

inline std::string RealPath(const char* path)
{
    char* real = path != nullptr ? realpath(path, nullptr) : nullptr;
    std::string out = real != nullptr ? real : "";
    std::free(real);
    return out;
}

// The real path of the shared object that holds symbol.
inline std::string LibraryOf(const void* symbol)
{
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    const std::string real = RealPath(info.dli_fname);
    return real.empty() ? info.dli_fname : real;
}
