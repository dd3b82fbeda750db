/*
 * Turns a camera record into a CDevice. Every text field is cut to fit, an "@001" suffix moves
 * from the P2P ID into the isolation ID, and the model name is the device type with its vendor
 * prefix removed. Login then opens a session with the record's own credentials, or with the
 * defaults when the record has none.
 */
#include "station/CDevice.h"

#include "station/CameraSdk.h"

#include <cstring>

namespace {

template <size_t N> void Terminate(char (&field)[N])
{
    // Forcing the last byte to NUL means any std::string later built from the field stops inside
    // it.
    field[N - 1] = '\0';
}

void EraseAll(std::string& text, const std::string& what)
{
    // Searching from the start each round also removes an occurrence that an earlier erase joined
    // together.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what)) {
        text.erase(p, what.size());
    }
}

} // namespace

void TerminateIpcInfoTexts(IpcInfo& r)
{
    Terminate(r.serialNo);
    Terminate(r.p2pId);
    Terminate(r.deviceType);
    Terminate(r.firmwareVersion);
    Terminate(r.mac);
    Terminate(r.protocol);
    Terminate(r.manufacturer);
    Terminate(r.uuid);
    Terminate(r.userName);
    Terminate(r.password);
    Terminate(r.ipAddr);
    Terminate(r.netmask);
    Terminate(r.gateway);
    Terminate(r.dns1);
    Terminate(r.dns2);
}

bool CutIsolationSuffix(std::string& p2pId)
{
    if (p2pId.size() >= 4 && p2pId.compare(p2pId.size() - 4, 4, "@001") == 0) {
        p2pId.resize(p2pId.size() - 4);
        return true;
    }
    return false;
}

CDevice::CDevice(const IpcInfo& record, const std::string& defaultUser, const std::string& defaultPassword)
    : m_record(record), m_defaultUser(defaultUser), m_defaultPassword(defaultPassword)
{
    TerminateIpcInfoTexts(m_record);
    std::string p2p = m_record.p2pId;
    if (CutIsolationSuffix(p2p)) {
        // Zeroing first leaves the shortened ID terminated. It was read from this same field, so
        // it fits.
        std::memset(m_record.p2pId, 0, sizeof m_record.p2pId);
        std::memcpy(m_record.p2pId, p2p.data(), p2p.size());
        m_isolationId = "001";
    }
    m_model = m_record.deviceType;
    m_twoChannel = m_model.find("2CHN") != std::string::npos ? 1 : 0;
    if (m_twoChannel != 0) {
        // The hyphenated form goes first: "NVS-IPCAM-2CHN-X" becomes "X", where the other order
        // would leave "-X".
        EraseAll(m_model, "NVS-IPCAM-2CHN-");
        EraseAll(m_model, "NVS-IPCAM-2CHN");
    } else {
        EraseAll(m_model, "NVS-IPCAM-");
    }
}

int CDevice::Login(ICameraSdk& sdk)
{
    std::string user = m_record.userName;
    std::string pass = m_record.password;
    if (user.empty() && pass.empty()) {
        user = m_defaultUser;
        pass = m_defaultPassword;
    }
    if (m_loginHandle > 0) {
        sdk.Logout(m_loginHandle);
        m_loginHandle = 0;
    }
    int handle = sdk.Login(m_record.ipAddr, m_record.controlPort, user.c_str(), pass.c_str());
    if (handle > 0) {
        m_loginHandle = handle;
        return 0;
    }
    // A zero handle becomes -1 so that 0 stays the success value; negative SDK codes pass through
    // unchanged.
    return handle == 0 ? -1 : handle;
}
