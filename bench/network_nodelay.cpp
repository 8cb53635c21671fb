// Preloaded by the network benchmark into a program that systemd-socket-activate
// serves: turns Nagle's algorithm off on the connection, as the socket unit's
// NoDelay=yes does and the activator has no option for. Without it, every line
// after the first of an answer waits for the client's delayed acknowledgement.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs as the program is loaded, before its first line; on anything but a TCP
// socket the call fails and changes nothing.
[[gnu::constructor]] void sendEachLineAtOnce() {
    const int on = 1;
    ::setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace
