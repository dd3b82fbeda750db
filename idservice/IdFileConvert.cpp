/*
 * Prepares vendor files for the pool imports. ConvertConfToTxt collects a folder's .conf names
 * into one text file. ConvertCsvToCws turns each credential CSV line into a JSON .cws file in the
 * folder that CwsOutputFolder makes. Paths arrive as GBK and become UTF-8 only when a file is
 * opened. Results and errors go out through IImportFeedback. CwsOutputFolder returns "" on
 * failure, and ConvertCsvToCws then refuses to write anything.
 */
#include "idservice/IdFileConvert.h"

#include "app/Folders.h"
#include "app/TextCodec.h"
#include "idservice/FolderFiles.h"
#include "idservice/PoolImport.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Returns an empty FilePtr when fopen fails; the file closes when the pointer goes out of scope.
FilePtr OpenFile(const std::string& gbkPath, const char* mode)
{
    return FilePtr(fopen(GbkToUtf8(gbkPath).c_str(), mode));
}

// Writes the whole text; false when the file cannot be created or the bytes did not all
// reach it (a full disk must not pass for a converted file).
bool WriteWholeFile(const std::string& gbkPath, const std::string& bytes)
{
    // fclose is checked as well as fwrite, because buffered bytes can still fail when they are
    // flushed.
    FILE* f = fopen(GbkToUtf8(gbkPath).c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::string WithSlash(const std::string& folder)
{
    // An empty folder stays "", so joined paths become relative to the working directory. "a"
    // becomes "a/", and "a/" is returned unchanged.
    return !folder.empty() && folder.back() != '/' ? folder + "/" : folder;
}

// A device name from the file becomes a file name: it must name a file in the output folder
// and nothing else.
bool IsUsableDeviceName(const std::string& dn)
{
    // The separator set is built with an explicit length of 3 so that the embedded NUL is part of
    // it; a plain literal would stop at that zero.
    return !dn.empty() && dn != "." && dn != ".." && dn.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Reads one line without its line end; false at the end of the file.
bool ReadLine(FILE* f, std::string& line)
{
    line.clear();
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A last line without an LF still returns true. An empty file returns false, while a bare "\n"
    // gives true with an empty line.
    return c != EOF || !line.empty();
}

std::string CwsJson(const std::string& pk, const std::string& dn, const std::string& ds)
{
    // The tree is freed on every return. Any failed add yields "", which the caller reports as a
    // write error.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_CreateObject(), cJSON_Delete);
    if (!root) {
        return std::string();
    }
    cJSON* ipc = cJSON_AddObjectToObject(root.get(), "ipc");
    if (ipc == nullptr || cJSON_AddStringToObject(ipc, "pk", pk.c_str()) == nullptr ||
        cJSON_AddStringToObject(ipc, "dn", dn.c_str()) == nullptr ||
        cJSON_AddStringToObject(ipc, "ds", ds.c_str()) == nullptr) {
        return std::string();
    }
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(root.get()), cJSON_free);
    return text ? std::string(text.get()) : std::string();
}

// Fields between commas; empty ones are not counted.
std::vector<std::string> CsvFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // Worked example "a,,b": push "a" and move start to 2; the comma at 2 gives an empty field,
    // which is skipped; then push "b", and start 5 passes size 4. The result is {"a","b"}. A later
    // field therefore moves up when an earlier one is empty.
    while (start <= line.size()) {
        size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            comma = line.size();
        }
        if (comma > start) {
            fields.push_back(line.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return fields;
}

} // namespace

std::string ConvertConfToTxt(const std::string& folder, IImportFeedback& feedback)
{
    std::vector<FolderFile> files;
    ListFolderFiles(folder, ".conf", files);
    // The set sorts the names and keeps each one once.
    std::set<std::string> names;
    for (const FolderFile& f : files) {
        names.insert(NameWithoutExtension(f.name, ".conf"));
    }
    if (names.empty()) {
        feedback.Message("", "没有找到有效的CONF文件.");
        return std::string();
    }
    std::string text;
    for (const std::string& name : names) {
        text += name;
        text += "\r\n";
    }
    std::string path = WithSlash(folder) + "_eyeplus_lined.txt";
    if (!WriteWholeFile(path, text)) {
        feedback.Message("ERROR", "打开文件错误，请检查目录是否可写！\n" + path);
        return std::string();
    }
    feedback.Message("", "成功转换，保存文件:\r\n" + path);
    return path;
}

std::string CwsOutputFolder(const std::string& documentsFolder)
{
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. The stamp stops at the hour,
    // so runs within one hour share a folder.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour);
    std::string folder = documentsFolder + "/kx20pro_available/" + stamp;
    CreateFolderPath(folder);
    std::error_code ec;
    // Success is judged by whether a directory exists afterwards; the error_code overload does not
    // throw.
    if (!std::filesystem::is_directory(folder, ec)) {
        return std::string();
    }
    return Utf8ToGbk(folder) + "/";
}

int ConvertCsvToCws(const std::vector<std::string>& csvFiles, const std::string& outFolder, IImportFeedback& feedback)
{
    if (outFolder.empty()) { // the dated folder could not be made: never write beside the program
        feedback.Message("ERROR", "打开文件错误，请检查目录是否可写！\n" + outFolder);
        return 0;
    }
    const std::string folder = WithSlash(outFolder);
    int count = 0;
    std::string line;
    for (const std::string& csv : csvFiles) {
        // A file that cannot be opened is reported and skipped, and the rest are still converted.
        FilePtr in = OpenFile(csv, "rb");
        if (!in) {
            feedback.Message("ERROR", "打开文件错误，请检查文件是否存在！\n" + csv);
            continue;
        }
        while (ReadLine(in.get(), line)) {
            // Any line containing ProductKey anywhere is taken as the header.
            if (line.find("ProductKey") != std::string::npos) {
                continue;
            }
            std::vector<std::string> fields = CsvFields(line);
            if (fields.empty()) {
                continue; // a blank line holds no device
            }
            // Short lines are padded with empty fields, so "pk,dn" gives ds "". Fields past the
            // third are dropped.
            fields.resize(3);
            const std::string& dn = fields[1];
            if (!IsUsableDeviceName(dn)) {
                feedback.PaneLine("设备名无效，未生成cws文件：" + line);
                continue;
            }
            std::string json = CwsJson(fields[0], dn, fields[2]);
            // With dn checked, the path stays inside the folder. "wb" replaces an existing file
            // with the same name.
            std::string path = folder + dn + ".cws";
            if (json.empty() || !WriteWholeFile(path, json)) {
                feedback.Message("ERROR", "打开文件错误，请检查目录是否可写！\n" + path);
                continue;
            }
            ++count;
        }
    }
    // The count includes only files that were fully written.
    char summary[64];
    snprintf(summary, sizeof summary, "共生成文件%d个\n", count);
    feedback.Message("OK", summary);
    return count;
}
