/* Preloaded into a third-party ONVIF client (onvif-util) by the peer checks: datagrams it sends
   to the WS-Discovery multicast group go to BM_UDP_REDIRECT ("127.x.y.z:port") instead, where
   the test's camsim answers probes. Everything else passes unchanged. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef ssize_t (*SendTo)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen)
{
    static SendTo real = NULL;
    if (real == NULL)
        real = (SendTo)dlsym(RTLD_NEXT, "sendto");
    const char* target = getenv("BM_UDP_REDIRECT");
    if (target != NULL && to != NULL && to->sa_family == AF_INET && tolen >= sizeof(struct sockaddr_in)) {
        const struct sockaddr_in* in = (const struct sockaddr_in*)to;
        const char* colon = strrchr(target, ':');
        char host[64];
        size_t hostLen = colon ? (size_t)(colon - target) : 0;
        if (in->sin_port == htons(3702) && in->sin_addr.s_addr == inet_addr("239.255.255.250") && colon != NULL &&
            hostLen > 0 && hostLen < sizeof host) {
            for (size_t i = 0; i < hostLen; ++i)
                host[i] = target[i];
            host[hostLen] = '\0';
            unsigned long port = strtoul(colon + 1, NULL, 10);
            struct sockaddr_in redirected = *in;
            redirected.sin_port = htons((unsigned short)port);
            if (port > 0 && port < 65536 && inet_pton(AF_INET, host, &redirected.sin_addr) == 1)
                return real(fd, buf, len, flags, (const struct sockaddr*)&redirected, sizeof redirected);
        }
    }
    return real(fd, buf, len, flags, to, tolen);
}
