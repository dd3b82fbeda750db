#pragma once

#include <string>

// The documents folder under which the station keeps its working folder "crv":
// $BENCHMATE_DOCUMENTS when set, else the user's XDG documents folder.
// Never empty: falls back to the home folder, then to "/tmp".
std::string GetSharedDocumentsFolder();

// Creates every missing folder along the path. Errors are ignored on purpose: callers
// find out when they use the folder.
void CreateFolderPath(const std::string& path);

// Folder of the running program, ending with "/".
std::string GetProgramFolder();

// A helper program of the station (benchmate-mdbread): beside the program in a build tree, in
// ../lib/benchmate when installed (the program in /usr/bin, its helpers private). The first of
// the two that can be run; beside the program when neither can, so an error names that path.
std::string HelperProgramPath(const std::string& programFolder, const std::string& name);

// Full path of the running program file.
std::string GetProgramFile();

// Working folder (<documents>/crv) and the files and folders kept in it.
std::string WorkingFolderOf(const std::string& documentsFolder);
