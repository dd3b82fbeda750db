/*
 * Keeps a profile file as a list of lines, so edits change only the lines they touch. Load splits
 * the file, and Find walks the lines tracking whether the wanted section is open. GetString,
 * SetString, Has and Remove all go through Find. Save writes Text, which joins the lines with one
 * line end for all of them.
 */
#include "app/ProfileFile.h"

#include "app/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// A file of exactly 1 MiB still loads; Load refuses only larger ones.
constexpr std::uintmax_t kMaxProfileBytes = 1 << 20;

std::string Trim(const std::string& s)
{
    // Only spaces and tabs are trimmed, because Load has already removed each line's CR.
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Case folds only when both bytes are ASCII and x is a letter. So "Pool" matches "POOL",
        // while bytes from 0x80 up must be equal.
        if (x < 0x80 && y < 0x80 && (x | 0x20) >= 'a' && (x | 0x20) <= 'z') {
            x |= 0x20;
            y |= 0x20;
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// "[Name]" gives true and the name.
bool SectionOf(const std::string& line, std::string& name)
{
    std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[') {
        return false;
    }
    size_t close = t.find(']');
    if (close == std::string::npos) {
        return false;
    }
    name = Trim(t.substr(1, close - 1));
    return true;
}

// "Key=Value" gives true with key and value; comments and other lines give false.
bool KeyOf(const std::string& line, std::string& key, std::string* value)
{
    std::string t = Trim(line);
    // A line starting with '[' is never a key, even a broken header such as "[abc".
    if (t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[') {
        return false;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    key = Trim(t.substr(0, eq));
    if (value != nullptr) {
        std::string v = Trim(t.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        *value = v;
    }
    return !key.empty();
}

} // namespace

bool CProfileFile::Load(const std::string& path)
{
    lines_.clear();
    crlf_ = false;
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        return true;
    }
    // A failing file_size sets ec and is refused as well.
    if (!fs::is_regular_file(st) || fs::file_size(path, ec) > kMaxProfileBytes || ec) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // One CR LF anywhere makes every line be written back with CR LF.
    if (text.find("\r\n") != std::string::npos) {
        crlf_ = true;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines_.push_back(line);
        // A final newline adds no empty line: "a\nb\n" and "a\nb" both give {a, b}, and Text
        // writes both back as "a\nb\n".
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    return true;
}

bool CProfileFile::Save(const std::string& path) const
{
    return WriteFileAtomically(path, Text());
}

std::string CProfileFile::Text() const
{
    std::string text;
    for (const std::string& line : lines_) {
        text += line;
        text += crlf_ ? "\r\n" : "\n";
    }
    return text;
}

int CProfileFile::Find(const std::string& section, const std::string& key, int* sectionEnd) const
{
    bool inSection = false;
    int found = -1;
    int end = -1;
    for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
        std::string name;
        if (SectionOf(lines_[i], name)) {
            inSection = SameName(name, section);
            if (inSection) {
                // end moves past the header and past each non-blank line of the matching section.
                // With "[A]", "x=1", "", "[B]" it stops at 2, so a new key goes above the blank
                // line.
                end = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (!Trim(lines_[i]).empty()) {
            end = i + 1;
        }
        std::string k;
        // When a section appears twice, found is the first key over both copies, while end follows
        // the last copy.
        if (found < 0 && KeyOf(lines_[i], k, nullptr) && SameName(k, key)) {
            found = i; // the first one counts, as with the profile functions
        }
    }
    if (sectionEnd != nullptr) {
        *sectionEnd = end;
    }
    return found;
}

bool CProfileFile::Has(const std::string& section, const std::string& key) const
{
    return Find(section, key, nullptr) >= 0;
}

std::string CProfileFile::GetString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue) const
{
    int i = Find(section, key, nullptr);
    if (i < 0) {
        return defaultValue;
    }
    std::string k;
    std::string v;
    // Find has already matched this line as a key, so KeyOf's result needs no check.
    KeyOf(lines_[i], k, &v);
    return v;
}

void CProfileFile::SetString(const std::string& section, const std::string& key, const std::string& value)
{
    std::string clean;
    for (char c : value) {
        if (c != '\r' && c != '\n') {
            clean += c;
        }
    }
    int end = -1;
    int i = Find(section, key, &end);
    // The value is written unquoted, so one that starts and ends with '"' loses that pair when
    // read back.
    std::string line = key + "=" + clean;
    if (i >= 0) {
        lines_[i] = line;
    } else if (end >= 0) {
        lines_.insert(lines_.begin() + end, line);
    } else {
        // A missing section is appended at the end: SetString("Pool", "Url", "x") on an empty file
        // gives "[Pool]", "Url=x".
        lines_.push_back("[" + section + "]");
        lines_.push_back(line);
    }
}

bool CProfileFile::Remove(const std::string& section, const std::string& key)
{
    bool removed = false;
    // Find starts over after each erase, so every copy of the key in every copy of the section is
    // removed.
    for (int i = Find(section, key, nullptr); i >= 0; i = Find(section, key, nullptr)) {
        lines_.erase(lines_.begin() + i);
        removed = true;
    }
    return removed;
}
