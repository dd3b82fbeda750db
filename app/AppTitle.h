#pragma once

#include <string>

// "IPCAMERA生产测试工具 build <date>, <time>" (GBK) from a build date such as "Aug 27 2026"
// and a build time such as "18:05:26".
std::string BuildApplicationTitle(const char* buildDate, const char* buildTime);

// The title of this build, from the moment app/BuildStamp.cpp was compiled.
const std::string& ApplicationTitle();
