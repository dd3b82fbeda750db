/*
 * Loads and saves config.xml with TinyXML. LoadConfig checks the file's size and nesting depth
 * before parsing, then walks the root's children by element name. The reader helpers clamp or
 * default each value, unknown elements are ignored, and absent ones keep what cfg already held.
 * SaveConfig rebuilds the whole document from a StationConfig and writes it with
 * WriteFileAtomically; LoadConfig also calls it to create a missing file from cfg's values.
 */
#include "app/ConfigFile.h"

#include "app/AtomicFile.h"
#include "xml/XmlGuard.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tinyxml.h>

namespace fs = std::filesystem;

namespace {

// 1 << 20 bytes is 1 MiB; anything larger is refused rather than read.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20; // a real file is a few hundred bytes
// The nesting limit is checked on the raw text before TinyXML sees it.
constexpr int kMaxDepth = 64;

void ReadSwitch(const TiXmlElement* e, int& target)
{
    int v = 0;
    if (!ParseDecimalInt(e->Attribute("Value"), v)) {
        return; // no usable value: the switch keeps what it had
    }
    // Any other integer turns the switch on: 5 or -1 both give 1, while 0 and 1 pass through
    // unchanged.
    target = (v < 0 || v > 1) ? 1 : v;
}

void ReadGrid(const TiXmlElement* e, StationConfig& cfg)
{
    int row = 0;
    int col = 0;
    bool haveRow = ParseDecimalInt(e->Attribute("row"), row);
    bool haveCol = ParseDecimalInt(e->Attribute("col"), col);
    // Unlike a switch, a bad grid resets to the 2 x 3 default instead of keeping the old value.
    // Example: row=9 col=3 gives 2 rows and 3 columns.
    if (haveRow && haveCol && row >= 1 && row <= 8 && col >= 1 && col <= 8) {
        cfg.rows = row;
        cfg.cols = col;
    } else {
        cfg.rows = 2;
        cfg.cols = 3;
    }
}

void ReadWarnings(const TiXmlElement* e, StationConfig& cfg)
{
    int v = 0;
    if (ParseDecimalInt(e->Attribute("searchednum"), v)) {
        cfg.warnSearched = v;
        cfg.warnLogined = v; // files written before "loginednum" existed keep one value for both
    }
    // Read after searchednum, so an explicit loginednum wins over the shared value.
    if (ParseDecimalInt(e->Attribute("loginednum"), v)) {
        cfg.warnLogined = v;
    }
}

bool ParseFile(const std::string& path, TiXmlDocument& doc)
{
    std::error_code ec;
    // Refuses anything that is not a regular file or is over the limit before opening it. A failed
    // size query returns the largest value, which also fails the check.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxConfigBytes || ec) {
        return false;
    }
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Stops once the text passes the limit, so a file that grew after the size check is read at
    // most one buffer past it and then refused below.
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0 && text.size() <= kMaxConfigBytes) {
        text.append(buf, n);
    }
    std::fclose(fp);
    if (text.size() > kMaxConfigBytes || XmlNestsDeeperThan(text, kMaxDepth)) {
        return false;
    }
    ParseXmlText(doc, text, TIXML_DEFAULT_ENCODING);
    return !doc.Error();
}

} // namespace

std::string ConfigFilePath(const std::string& workingFolder)
{
    return workingFolder + "/config.xml";
}

int LoadConfig(const std::string& path, StationConfig& cfg)
{
    std::error_code ec;
    // symlink_status counts a dangling symlink as existing. ParseFile then rejects it (-1) instead
    // of writing a new file through the link. A missing file returns 1 whatever SaveConfig
    // reports.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        SaveConfig(path, cfg);
        return 1;
    }
    TiXmlDocument doc;
    if (!ParseFile(path, doc)) {
        return -1;
    }
    const TiXmlElement* root = doc.FirstChildElement();
    // A document with no element at all leaves cfg untouched and still counts as read.
    if (root == nullptr) {
        return 0;
    }
    for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        const char* name = e->Value();
        // The root's own name is not checked. Children match by exact, case-sensitive name, and a
        // repeated element is applied again, so its last copy wins.
        if (std::strcmp(name, "AutoModifyIP") == 0) {
            ReadSwitch(e, cfg.autoModifyIP);
        } else if (std::strcmp(name, "AutoReboot") == 0) {
            ReadSwitch(e, cfg.autoReboot);
        } else if (std::strcmp(name, "AudioTest") == 0) {
            ReadSwitch(e, cfg.audioTest);
        } else if (std::strcmp(name, "HWDecoder") == 0) {
            ReadSwitch(e, cfg.hwDecoder);
        } else if (std::strcmp(name, "Wnd") == 0) {
            ReadGrid(e, cfg);
        } else if (std::strcmp(name, "DefaultUser") == 0) {
            if (const char* user = e->Attribute("username")) {
                cfg.defaultUser = user;
            }
            if (const char* pass = e->Attribute("password")) {
                cfg.defaultPassword = pass;
            }
        } else if (std::strcmp(name, "Warnning") == 0) {
            ReadWarnings(e, cfg);
        }
    }
    return 0;
}

bool SaveConfig(const std::string& path, const StationConfig& cfg)
{
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "gbk2312", ""));
    auto* root = new TiXmlElement("Config");
    doc.LinkEndChild(root);
    auto add = [root](const char* name) {
        auto* e = new TiXmlElement(name);
        root->LinkEndChild(e);
        return e;
    };
    // The order of elements here does not matter to LoadConfig, which matches them by name.
    add("AutoModifyIP")->SetAttribute("Value", cfg.autoModifyIP);
    add("AudioTest")->SetAttribute("Value", cfg.audioTest);
    add("AutoReboot")->SetAttribute("Value", cfg.autoReboot);
    TiXmlElement* wnd = add("Wnd");
    wnd->SetAttribute("row", cfg.rows);
    wnd->SetAttribute("col", cfg.cols);
    add("HWDecoder")->SetAttribute("Value", cfg.hwDecoder);
    TiXmlElement* user = add("DefaultUser");
    user->SetAttribute("username", cfg.defaultUser);
    user->SetAttribute("password", cfg.defaultPassword);
    TiXmlElement* warn = add("Warnning");
    warn->SetAttribute("searchednum", cfg.warnSearched);
    warn->SetAttribute("loginednum", cfg.warnLogined);

    // The callback returns TinyXML's SaveFile result, so a failed write leaves the old file in
    // place.
    return WriteFileAtomically(path, [&doc](FILE* fp) { return doc.SaveFile(fp); });
}
