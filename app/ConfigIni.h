#pragma once

#include <string>
#include <vector>

// config.ini, the station's settings beside the program (account name, cloud settings, ...).
// When the program folder cannot be written (a system-wide install), changes go to
// config.ini in the working folder instead; a value found there takes precedence, and the
// program folder's file still supplies every value the working copy does not have.
// Under both lies the system-wide file of an installed station (/etc/benchmate/config.ini,
// the factory's defaults), read when present and never written.
// Every call reads the files afresh, as the profile functions do.
class CConfigIni {
public:
    static constexpr const char* kSystemFile = "/etc/benchmate/config.ini";

    // Decides by trying to create a file in the program folder.
    static CConfigIni ForFolders(const std::string& programFolder, const std::string& workingFolder,
                                 const std::string& systemFile = kSystemFile);

    // systemFile empty: no system-wide file.
    CConfigIni(std::string programFile, std::string workingFile, bool programWritable,
               std::string systemFile = std::string());

    bool Has(const std::string& section, const std::string& key) const;
    std::string Get(const std::string& section, const std::string& key,
                    const std::string& defaultValue = std::string()) const;
    // False when the file could not be written.
    bool Set(const std::string& section, const std::string& key, const std::string& value);
    // Takes the key out of every copy that can be written; false when it is still readable
    // afterwards (it stays in a file that cannot be written).
    bool Remove(const std::string& section, const std::string& key);

    // The file changes are written to.
    const std::string& WritePath() const { return programWritable_ ? programFile_ : workingFile_; }

private:
    // The files a value is looked for in, the one that wins first.
    std::vector<const std::string*> ReadOrder() const;

    std::string programFile_;
    std::string workingFile_;
    bool programWritable_;
    std::string systemFile_;
};

// True when a new file can be created in the folder.
bool FolderIsWritable(const std::string& folder);
