#pragma once

#include <string>

// Reads one value of an INI file the way the Windows profile functions do: section and key
// names match without regard to ASCII case, blanks around names and values are dropped, a
// value wrapped in double quotes loses them, and ';' or '#' start a comment only at the start
// of a line. The first matching key of the first matching section wins.
// False when the file cannot be read or holds no such key (value is then left as it was).
bool ReadIniString(const std::string& path, const std::string& section, const std::string& key,
                   std::string& value);
