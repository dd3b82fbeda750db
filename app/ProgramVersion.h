#pragma once

#include <cstdio>
#include <cstring>

// BM_VERSION is the project's version, defined for each installed program (cmake/BmPackage.cmake).
#ifndef BM_VERSION
#error "BM_VERSION is defined only for the installed programs"
#endif

// "program --version" prints "program <version>"; "program --help" (or -h) prints the usage on
// standard output. Only a first argument counts, so an option's value is never taken for one.
// True when one was answered: the program then ends with status 0.
inline bool AnswerVersionOrHelp(int argc, char** argv, const char* program, void (*usage)(FILE*))
{
    if (argc < 2) {
        return false;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", program, BM_VERSION);
        return true;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(stdout);
        return true;
    }
    return false;
}
