/*
 * Works out the station's folders on Linux. The documents folder comes from an override variable
 * or the XDG user-dirs file, the program's own path comes from /proc, and helper programs are
 * found beside or below it. HomeFolder feeds XdgDocumentsFolder, which GetSharedDocumentsFolder
 * calls only when the override is unset. GetProgramFile feeds GetProgramFolder, whose result
 * callers pass to HelperProgramPath.
 */
#include "app/Folders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// HOME when set and non-empty, else the current user's password entry, else "/tmp".
std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/tmp";
}

// Reads XDG_DOCUMENTS_DIR from user-dirs.dirs ("$HOME/..." or an absolute path).
std::string XdgDocumentsFolder(const std::string& home)
{
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute; a relative or missing one falls back to
    // <home>/.config.
    std::string configHome = (cfg != nullptr && *cfg == '/') ? cfg : home + "/.config";
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        // Only lines that begin with the key count, so an indented or commented line is skipped.
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs".
        if (value.rfind("$HOME", 0) == 0) {
            value = home + value.substr(5);
        }
        // A relative value, or one naming the home folder itself, is passed over and later lines
        // are still searched. With none accepted, the result is <home>/Documents.
        if (!value.empty() && value.front() == '/' && value != home && value != home + "/") {
            return value;
        }
    }
    return home + "/Documents";
}

} // namespace

std::string GetSharedDocumentsFolder()
{
    const char* env = std::getenv("BENCHMATE_DOCUMENTS");
    if (env != nullptr && *env != '\0') {
        std::string folder = env;
        // Trailing slashes go but a lone "/" stays: "/srv/docs//" gives "/srv/docs".
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        return folder;
    }
    return XdgDocumentsFolder(HomeFolder());
}

void CreateFolderPath(const std::string& path)
{
    std::string p = path;
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Runs of slashes shrink to one, so "data\\logs//x" becomes "data/logs/x".
    std::string collapsed;
    collapsed.reserve(p.size());
    for (char c : p) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') {
            continue;
        }
        collapsed += c;
    }
    if (collapsed.empty()) {
        return;
    }
    std::error_code ec;
    fs::create_directories(collapsed, ec);
}

std::string GetProgramFile()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string GetProgramFolder()
{
    std::string exe = GetProgramFile();
    auto slash = exe.rfind('/');
    // An empty program path has no slash and gives "./"; "/usr/bin/bm" gives "/usr/bin/".
    if (slash == std::string::npos) {
        return "./";
    }
    return exe.substr(0, slash + 1);
}

std::string HelperProgramPath(const std::string& programFolder, const std::string& name)
{
    std::string folder = programFolder;
    if (folder.empty()) {
        folder = ".";
    }
    if (folder.back() != '/') {
        folder += '/';
    }
    std::string beside = folder + name;
    std::string installed = folder;
    installed += "../lib/benchmate/";
    installed += name;
    // With folder "/usr/bin/" and name "x", this tries "/usr/bin/x" and then
    // "/usr/bin/../lib/benchmate/x". Each must be a regular file this process may execute.
    for (const std::string& path : {beside, installed}) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return beside;
}

std::string WorkingFolderOf(const std::string& documentsFolder)
{
    return documentsFolder + "/crv";
}
