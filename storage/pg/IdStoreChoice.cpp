// MakeIdStore (storage/IdStore.h) lives here, the one layer that sees both stores.
#include "storage/CMyDataInfP2p.h"
#include "storage/IdStore.h"
#include "storage/pg/PgIdStore.h"

std::unique_ptr<IIdStore> MakeIdStore(const StorageSite& site)
{
    if (!site.poolUrl.empty()) {
        return std::make_unique<PgIdStore>(site);
    }
    return std::make_unique<CMyDataInfP2p>(site);
}
