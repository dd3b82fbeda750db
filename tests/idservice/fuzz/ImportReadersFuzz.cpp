// libFuzzer target for the pool imports' text and CSV readers: any file an operator may pick.
// The first byte chooses the reader and the PIDs; the rest is the file. Beyond not crashing,
// every entry must be one that can be stored whole and handed out unchanged.
#include "idservice/PoolImport.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

class QuietFeedback : public IImportFeedback {
public:
    void PaneLine(const std::string& text) override
    {
        if (text.empty()) {
            __builtin_trap();
        }
    }
    void Message(const std::string&, const std::string&) override {}
    Answer AskAlreadyImported(const std::string&) override { return Answer::No; }
    void Progress(const std::string&, uint64_t done, uint64_t total) override
    {
        if (total != 0 && done > total) {
            __builtin_trap();
        }
    }
};

std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

const std::string& FilePath()
{
    static const std::string path = "/tmp/bm-import-fuzz-" + std::to_string(::getpid()) + ".txt";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned mode = data[0];
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    QuietFeedback feedback;
    ImportList out;
    const bool tuya = (mode & 1) != 0;
    const std::string pid = (mode & 2) ? "cvipc7k2m9q4x1ta" : "";
    const std::string subPid = (mode & 4) ? "sub" : "";
    const int n =
        tuya ? ParseTuyaCsvFile(FilePath(), pid, subPid, out, &feedback) : ParseIdTextFile(FilePath(), out, &feedback);
    if (n < 0 ? !out.empty() : static_cast<size_t>(n) != out.size()) {
        __builtin_trap();
    }
    for (const ImportEntry& e : out) {
        if (e.p2pid.empty() || e.p2pid.size() > 127 || e.data != Hex(e.p2pid)) {
            __builtin_trap();
        }
        for (unsigned char c : e.p2pid) {
            if (c < 0x20 || c >= 0x7F || (tuya && c == ',')) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
