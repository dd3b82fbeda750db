#pragma once

#include <string>
#include <vector>

// A file in the Windows profile format, as config.ini: "[Section]" lines and "Key=Value"
// lines. Section and key names compare without regard to ASCII case, values are trimmed of
// blanks and of one pair of surrounding double quotes. Lines the class does not change
// (comments, other sections) are written back as they were, with the file's own line ends.
class CProfileFile {
public:
    // A missing file reads as empty (true). False when the file exists but cannot be read or is
    // larger than a settings file can be (1 MiB); the object is then empty.
    bool Load(const std::string& path);
    // Writes the whole file, replacing the old one only once the new one is complete.
    bool Save(const std::string& path) const;

    bool Has(const std::string& section, const std::string& key) const;
    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& defaultValue = std::string()) const;
    // Line breaks in the value are dropped, so a value can never add lines of its own.
    void SetString(const std::string& section, const std::string& key, const std::string& value);
    // True when the key was there.
    bool Remove(const std::string& section, const std::string& key);

    std::string Text() const;

private:
    // Index of the key's line, or -1; sectionEnd receives the index after the section's last
    // line (-1 when the section is missing).
    int Find(const std::string& section, const std::string& key, int* sectionEnd) const;

    std::vector<std::string> lines_;
    bool crlf_ = false; // the file's lines end with CR LF
};
