/*
 * Builds each type code's pool and history file paths from the file name in the ID-type table, and
 * maps a path back to its code.
 */
#include "storage/CMyDataInfP2p.h"

#include "storage/IdTypes.h"

namespace {

std::string FileNameOf(int type)
{
    const IdTypeInfo* info = FindIdType(type);
    return info != nullptr ? std::string(info->fileName) : std::string();
}

} // namespace

CMyDataInfP2p::CMyDataInfP2p(const StorageSite& site) : CMyDataInfBase(site), m_availTable("可用") {}

CMyDataInfP2p::~CMyDataInfP2p() = default;

std::string CMyDataInfP2p::GetAvailableDbPath(int type) const
{
    const std::string name = FileNameOf(type);
    // A folder "/d" and a name "x" give "/d/x_avail.db"; an unknown code gives "".
    return name.empty() ? std::string() : m_dbFolder + "/" + name + "_avail.db";
}

std::string CMyDataInfP2p::GetHistoryDbPath(int type) const
{
    const std::string name = FileNameOf(type);
    return name.empty() ? std::string() : m_dbFolder + "/" + name + "_history.db";
}

int CMyDataInfP2p::TypeOfFile(const std::string& path, bool* pool) const
{
    // The first code whose pool or history path equals the path byte for byte wins; pool is
    // written only on a match.
    for (const IdTypeInfo& t : kIdTypes) {
        if (path == GetAvailableDbPath(t.code) || path == GetHistoryDbPath(t.code)) {
            *pool = path == GetAvailableDbPath(t.code);
            return t.code;
        }
    }
    return -1;
}
