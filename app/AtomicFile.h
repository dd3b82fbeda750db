#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Writes a file beside its final name, flushes it to disk and renames it over the old one,
// so a full disk or a power cut never leaves a half-written file behind. A folder in the
// file's place is taken away only when it is empty. False when the file could not be written
// (the old file is then untouched).
bool WriteFileAtomically(const std::string& path, const std::function<bool(FILE*)>& write);
bool WriteFileAtomically(const std::string& path, const std::string& bytes);
