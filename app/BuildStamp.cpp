/*
 * Builds the title once from this file's compile-time __DATE__ and __TIME__ and caches it.
 */
#include "app/AppTitle.h"

const std::string& ApplicationTitle()
{
    static const std::string title = BuildApplicationTitle(__DATE__, __TIME__);
    return title;
}
