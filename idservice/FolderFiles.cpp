#include "idservice/FolderFiles.h"

#include "app/TextCodec.h"

#include <filesystem>

namespace fs = std::filesystem;

int ListFolderFiles(const std::string& folder, const std::string& extension, std::vector<FolderFile>& out)
{
    std::error_code ec;
    fs::directory_iterator it(GbkToUtf8(folder), ec);
    if (ec) {
        return -1;
    }
    int n = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) {
            continue;
        }
        std::string name = Utf8ToGbk(it->path().filename().string());
        if (!NameHasExtension(name, extension)) {
            continue;
        }
        out.push_back(FolderFile{std::move(name), it->path().string()});
        ++n;
    }
    return ec ? -1 : n;
}

std::string NameWithoutExtension(const std::string& name, const std::string& extension)
{
    return name.size() > extension.size() ? name.substr(0, name.size() - extension.size()) : std::string();
}

bool NameHasExtension(std::string_view name, std::string_view extension)
{
    if (name.size() <= extension.size()) {
        return false;
    }
    std::string_view tail = name.substr(name.size() - extension.size());
    for (size_t i = 0; i < extension.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(tail[i]) != lower(extension[i])) {
            return false;
        }
    }
    return true;
}
