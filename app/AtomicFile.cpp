/*
 * Writes a file through a sibling named path + ".tmp", which is flushed, synced to disk and closed
 * before being renamed over the target. Any failure removes the temporary and leaves the target as
 * it was. The byte-string overload wraps the callback overload.
 */
#include "app/AtomicFile.h"

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

bool WriteFileAtomically(const std::string& path, const std::function<bool(FILE*)>& write)
{
    const std::string tmp = path + ".tmp";
    FILE* fp = std::fopen(tmp.c_str(), "wb");
    if (fp == nullptr) {
        return false;
    }
    bool ok = write(fp);
    // Flush, error check, fsync and fclose each run even after an earlier step failed, so the
    // stream is closed on every path.
    ok = std::fflush(fp) == 0 && ok && std::ferror(fp) == 0;
    ok = ::fsync(fileno(fp)) == 0 && ok;
    ok = std::fclose(fp) == 0 && ok;
    std::error_code ec;
    if (ok) {
        // rename cannot put a file over a directory; fs::remove deletes only an empty one, so a
        // full folder makes the rename fail and the temporary is removed.
        if (fs::is_directory(fs::symlink_status(path, ec))) {
            fs::remove(path, ec);
        }
        ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        fs::remove(tmp, ec);
    }
    return ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes)
{
    return WriteFileAtomically(path, [&bytes](FILE* fp) {
        return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    });
}
