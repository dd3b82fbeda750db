/*
 * Lists the files of a vendor folder whose names end with a given extension, converting names
 * between GBK for display and UTF-8 on disk. NameWithoutExtension strips that extension again by
 * length.
 */
#include "idservice/FolderFiles.h"

#include "app/TextCodec.h"

#include <filesystem>
#include <strings.h>

namespace fs = std::filesystem;

int ListFolderFiles(const std::string& folder, const std::string& extension, std::vector<FolderFile>& out)
{
    std::error_code ec;
    fs::directory_iterator it(GbkToUtf8(folder), ec);
    if (ec) {
        return -1;
    }
    int n = 0;
    // Windows matched "*.conf" without regard to case; vendor folders copied from there keep
    // names such as "ABC.CONF".
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code typeEc;
        // Entries whose type cannot be read are skipped and not treated as errors.
        if (!it->is_regular_file(typeEc)) {
            continue;
        }
        std::string name = Utf8ToGbk(it->path().filename().string());
        // The name must be strictly longer, so a file named just ".conf" is skipped.
        if (name.size() <= extension.size() ||
            strcasecmp(name.c_str() + name.size() - extension.size(), extension.c_str()) != 0) {
            continue;
        }
        out.push_back(FolderFile{std::move(name), it->path().string()});
        ++n;
    }
    return ec ? -1 : n;
}

std::string NameWithoutExtension(const std::string& name, const std::string& extension)
{
    // For example, "ABC.CONF" with ".conf" gives "ABC"; a name no longer than the extension gives
    // an empty string.
    return name.size() > extension.size() ? name.substr(0, name.size() - extension.size()) : std::string();
}
