#include "storage/CMyDataInfP2p.h"

namespace {

struct TypeFiles {
    int type;
    const char* name;
};

constexpr TypeFiles kTypeFiles[] = {
    {0, "danale"},
    {1, "goolink"},
    {2, "eyeplus"},
    {3, "tutk"},
    {5, "tuya"},
    {6, "kx20plus_consume"},
    {7, "tuyanvr"},
    {11, "kx20plus_nvr"},
    {12, "kx20pro_consume"},
    {13, "kx20pro_4gdirect"},
    {14, "kx20pro_nvr"},
    {15, "tencentiot"},
    {18, "dot"},
    {4607, "macaddr"},
};

const char* FileNameOf(int type)
{
    for (const auto& t : kTypeFiles) {
        if (t.type == type) {
            return t.name;
        }
    }
    return nullptr;
}

} // namespace

CMyDataInfP2p::CMyDataInfP2p(const StorageSite& site) : CMyDataInfBase(site), m_availTable("可用") {}

CMyDataInfP2p::~CMyDataInfP2p() = default;

std::string CMyDataInfP2p::GetAvailableDbPath(int type) const
{
    const char* name = FileNameOf(type);
    return name == nullptr ? std::string() : m_dbFolder + "/" + name + "_avail.db";
}

std::string CMyDataInfP2p::GetHistoryDbPath(int type) const
{
    const char* name = FileNameOf(type);
    return name == nullptr ? std::string() : m_dbFolder + "/" + name + "_history.db";
}

int CMyDataInfP2p::TypeOfFile(const std::string& path, bool* pool) const
{
    for (const auto& t : kTypeFiles) {
        if (path == GetAvailableDbPath(t.type) || path == GetHistoryDbPath(t.type)) {
            *pool = path == GetAvailableDbPath(t.type);
            return t.type;
        }
    }
    return -1;
}
