// Port probing on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "launcher.hpp"

namespace morvane {

bool RealSystem::port_busy(uint16_t port) {
    // Winsock must be started before the first socket call; the static does it once, and a failed
    // start is not retried.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        accepted = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        // Windows reports a refused connection here, not in the writable set, so watching it ends
        // the wait early.
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval timeout{0, 300 * 1000};
        accepted = select(0, nullptr, &writable, &failed, &timeout) > 0 && FD_ISSET(s, &writable);
    }
    closesocket(s);
    return accepted;
}

}  // namespace morvane
