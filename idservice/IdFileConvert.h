#pragma once

#include <string>
#include <vector>

class IImportFeedback;

// The tools that prepare vendor files for the pool imports. Messages go through
// feedback.Message with the station's texts; opening a folder in the file browser is the
// caller's part. Paths are the station's text (GBK), as the messages show them.

// Writes the names of folder/*.conf (without ".conf", sorted, each once) to
// folder/_eyeplus_lined.txt with CR LF line ends. Returns the written file's path, or ""
// (nothing found or the file cannot be written; the message was shown).
std::string ConvertConfToTxt(const std::string& folder, IImportFeedback& feedback);

// The dated output folder <documents>/kx20pro_available/YYYYMMDDHH/ (local time; the
// documents folder as the file system names it), created with its parent; "" when it cannot
// be created. GBK, as the conversion takes it.
std::string CwsOutputFolder(const std::string& documentsFolder);

// Turns each Ali device-credential CSV line into outFolder/<dn>.cws holding
// {"ipc":{"pk":"..","dn":"..","ds":".."}}. Returns the number of files written; shows the
// per-file errors and the closing count through feedback.Message. A line whose dn is empty or
// could name a file outside outFolder ("..", a slash) is left out and named by a pane line.
int ConvertCsvToCws(const std::vector<std::string>& csvFiles, const std::string& outFolder, IImportFeedback& feedback);
