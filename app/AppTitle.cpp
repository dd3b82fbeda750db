/*
 * Joins a build date and time into the window title; a null part counts as empty text.
 */
#include "app/AppTitle.h"

std::string BuildApplicationTitle(const char* buildDate, const char* buildTime)
{
    std::string suffix(buildDate == nullptr ? "" : buildDate);
    suffix += ", ";
    suffix += buildTime == nullptr ? "" : buildTime;
    return std::string("IPCAMERA生产测试工具 build ") + suffix;
}
