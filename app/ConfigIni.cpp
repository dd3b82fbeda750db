/*
 * Resolves config.ini across up to three files: the working-folder copy (only when the program
 * folder cannot be written), the program folder's file, and an optional system file. Reads stop at
 * the first file that holds the key. Writes go only to WritePath, which is loaded first so its
 * other keys survive the save.
 */
#include "app/ConfigIni.h"

#include "app/ProfileFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <utility>

bool FolderIsWritable(const std::string& folder)
{
    // access() says yes to root everywhere; only a real file tells.
    std::string probe = folder + "/.config.ini.probe-" + std::to_string(::getpid());
    // O_EXCL with a pid-named probe never reuses or truncates an existing file, and the probe is
    // removed at once.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

CConfigIni CConfigIni::ForFolders(const std::string& programFolder, const std::string& workingFolder,
                                  const std::string& systemFile)
{
    std::string programFile = programFolder + "/config.ini";
    // An existing config.ini must itself be writable too; a missing one needs only a writable
    // folder.
    bool writable = FolderIsWritable(programFolder) &&
                    (::access(programFile.c_str(), F_OK) != 0 || ::access(programFile.c_str(), W_OK) == 0);
    return CConfigIni(programFile, workingFolder + "/config.ini", writable, systemFile);
}

CConfigIni::CConfigIni(std::string programFile, std::string workingFile, bool programWritable, std::string systemFile)
    : programFile_(std::move(programFile)), workingFile_(std::move(workingFile)), programWritable_(programWritable),
      systemFile_(std::move(systemFile))
{
}

std::vector<const std::string*> CConfigIni::ReadOrder() const
{
    std::vector<const std::string*> files;
    // The working copy is read first only when it is the write target, so its values override the
    // program folder's.
    if (!programWritable_) {
        files.push_back(&workingFile_);
    }
    files.push_back(&programFile_);
    // A system file that is the same path as the program file is left out, so it is not read
    // twice.
    if (!systemFile_.empty() && systemFile_ != programFile_) {
        files.push_back(&systemFile_);
    }
    return files;
}

bool CConfigIni::Has(const std::string& section, const std::string& key) const
{
    CProfileFile file;
    for (const std::string* path : ReadOrder()) {
        // A file that fails to load is skipped, not treated as an error; the search goes on to the
        // next file.
        if (file.Load(*path) && file.Has(section, key)) {
            return true;
        }
    }
    return false;
}

std::string CConfigIni::Get(const std::string& section, const std::string& key, const std::string& defaultValue) const
{
    CProfileFile file;
    for (const std::string* path : ReadOrder()) {
        if (file.Load(*path) && file.Has(section, key)) {
            return file.GetString(section, key);
        }
    }
    return defaultValue;
}

bool CConfigIni::Set(const std::string& section, const std::string& key, const std::string& value)
{
    CProfileFile file;
    // An unreadable file is not overwritten: it may be something else than ours.
    if (!file.Load(WritePath())) {
        return false;
    }
    file.SetString(section, key, value);
    return file.Save(WritePath());
}

bool CConfigIni::Remove(const std::string& section, const std::string& key)
{
    CProfileFile file;
    // Saves only when the key was actually removed. The result then comes from Has over all files,
    // so a key still in the program or system file makes it false.
    if (file.Load(WritePath()) && file.Remove(section, key)) {
        file.Save(WritePath());
    }
    return !Has(section, key);
}
