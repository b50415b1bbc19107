// Port probing on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "launcher.hpp"

namespace morvane {

bool RealSystem::port_busy(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc;
        // A signal restarts the wait with the full 300 ms.
        while ((rc = ::poll(&p, 1, 300)) < 0 && errno == EINTR) {
        }
        if (rc == 1) {
            // Writable only means the attempt has ended: SO_ERROR is 0 on success, ECONNREFUSED
            // when nobody listens.
            int err = 0;
            socklen_t len = sizeof err;
            accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return accepted;
}

}  // namespace morvane
