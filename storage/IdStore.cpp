/*
 * Builds a CMyDataInfP2p for the site and returns it as an IIdStore.
 */
#include "storage/IdStore.h"

#include "storage/CMyDataInfP2p.h"

std::unique_ptr<IIdStore> MakeIdStore(const StorageSite& site)
{
    return std::make_unique<CMyDataInfP2p>(site);
}
