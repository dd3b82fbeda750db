#pragma once

#include "sdk/IpcRecords.h"
#include "tools/camsim/CamSimConfig.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The behaviour of one simulated camera, without its sockets: identity, settings, login
// check, and the answer to every request. Safe to call from any thread.
class SimCamera {
public:
    SimCamera(const SimCameraConfig& config, const CamSimConfig& fleet, int index);

    const SimCameraConfig& Config() const { return config_; }
    int Index() const { return index_; }

    std::string Ip() const;
    void SetAddress(const std::string& ip, const std::string& netmask, const std::string& gateway);
    bool FactoryOpen() const;
    std::string Nonce() const;

    // The search answer.
    std::string SearchAnswer() const;
    // Factory mode and address change, checked against the nonce of the last search answer.
    // Both take a new nonce when they succeed. Return a camproto result.
    uint32_t OpenFactory(const std::string& user, const std::string& digest);
    uint32_t CheckModify(const std::string& ip, const std::string& user, const std::string& digest);

    bool CheckLogin(const std::string& nonce, const std::string& user, const std::string& digest) const;

    // Answer text and result for a request; result is a camproto result.
    std::string Answer(uint32_t command, const std::string& request, uint32_t& result);
    // Answers the camera sends on its own after a login, in order: (command, text).
    std::vector<std::pair<uint32_t, std::string>> AfterLoginAnswers();

    void LogControl(const std::string& line);
    std::vector<std::string> ControlLog() const;
    // How many requests of a command the camera answered.
    long Requests(uint32_t command) const;

    IpcAudioCfg Audio() const;
    IpcVideoCaptureCfg VideoCapture() const;
    void SetVideoCapture(const IpcVideoCaptureCfg& video);

    // What the ONVIF face reads and changes besides the settings above.
    std::string Netmask() const;
    std::string Gateway() const;
    void SetGateway(const std::string& gateway);
    // The camera's clock, UTC: the host's clock plus what a time setting moved it by.
    std::time_t Clock() const;
    void SetClock(std::time_t utc);
    long TimeSettings() const;
    std::vector<std::string> Presets() const;
    bool HasPreset(const std::string& token) const;
    // Stores a preset; an empty token takes the next free number. Returns the token.
    std::string SetPreset(const std::string& token);
    // How many ONVIF requests of an action ("GetProfiles") the camera answered.
    void CountOnvif(const std::string& action);
    long OnvifRequests(const std::string& action) const;

private:
    bool CredentialsMatch(const std::string& nonce, const std::string& scope, const std::string& user,
                          const std::string& digest) const;
    std::string LanXml() const;

    const SimCameraConfig config_;
    const CamSimConfig& fleet_;
    const int index_;
    mutable std::mutex mutex_;
    std::string ip_;
    std::string netmask_;
    std::string gateway_;
    std::string nonce_;
    bool factoryOpen_ = false;
    IpcAudioCfg audio_{};
    IpcVideoCaptureCfg video_{};
    int scansLeftEmpty_;
    int iccidLeftEmpty_;
    std::vector<std::string> controlLog_;
    std::map<uint32_t, long> requests_;
    long clockOffset_ = 0;
    long timeSettings_ = 0;
    std::vector<std::string> presets_;
    std::map<std::string, long> onvifRequests_;
};
