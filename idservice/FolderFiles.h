#pragma once

#include <string>
#include <string_view>
#include <vector>

// One file of a vendor folder: its name in the station's text (GBK) and its path as the
// file system names it (UTF-8 on Linux), for opening.
struct FolderFile {
    std::string name; // with its extension
    std::string diskPath;
};

// The regular files of `folder` (the station's text) whose name ends with `extension`
// (".conf") in any ASCII letter case and is longer than it, in the order the file system
// lists them. Appends to `out`; returns the number appended, -1 when the folder cannot be
// read (what was listed before a read error stays in `out`).
int ListFolderFiles(const std::string& folder, const std::string& extension, std::vector<FolderFile>& out);

// The one matching rule of the vendor folders: the name is longer than the extension and ends
// with it in any ASCII letter case (Windows matched "*.conf" that way; folders copied from there
// keep names such as "ABC.CONF").
bool NameHasExtension(std::string_view name, std::string_view extension);

// A name without its last extension.size() characters.
std::string NameWithoutExtension(const std::string& name, const std::string& extension);
