#pragma once

// Timings of the camera network library. Tests shorten them; the station keeps the defaults.
struct NetSdkTimings {
    int keepAliveMs = 2000;   // a keep-alive goes out this often on a logged-in link
    int linkTimeoutMs = 7000; // nothing received for this long: the link is lost
    int connectTimeoutMs = 3000;
    int loginTimeoutMs = 5000;  // from connect to the camera's login answer
    int reconnectMs = 1000;     // pause between reconnection attempts
    int searchExpiryMs = 10000; // a camera not heard of for this long leaves the search list
    int modifyTimeoutMs = 1500; // an address change has this long for its answer (waited or not)
    int maxQueuedEvents = 4096; // callbacks waiting for delivery; more are dropped
};

// Takes effect at the next TQ_NETSDK_IPC_Init.
void SetNetSdkTimings(const NetSdkTimings& timings);
NetSdkTimings GetNetSdkTimings();
