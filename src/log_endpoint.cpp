#include "log_endpoint.h"
#include "parse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first descriptor a service manager passes; the others follow it.
constexpr int FIRST_PASSED_FD = 3;

// Names in `what` the passed descriptor `fd` when it is not what net_setup
// would have made: an IPv4 UDP socket on LOG_PORT, which no other socket
// may join. Leaves `what` "" when it is.
void check_passed(int fd, char* what, std::size_t size)
{
    int domain = 0;
    int type = 0;
    int protocol = 0;
    int reuse_port = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0) {
        static_cast<void>(std::snprintf(what, size, "descriptor %d, %s", fd,
                                        errno == ENOTSOCK ? "not a socket" : "not open"));
        return;
    }
    len = sizeof type;
    const bool typed = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    len = sizeof protocol;
    const bool known = typed && getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0;
    len = sizeof reuse_port;
    const bool alone =
        getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse_port, &len) == 0 && reuse_port == 0;
    sockaddr_in local{};
    len = sizeof local;
    if (domain == AF_INET6) {
        static_cast<void>(std::snprintf(what, size, "an IPv6 socket"));
    } else if (domain != AF_INET) {
        static_cast<void>(std::snprintf(what, size, "a socket that is not IPv4"));
    } else if (!known || type != SOCK_DGRAM || protocol != IPPROTO_UDP) {
        static_cast<void>(std::snprintf(what, size, "an IPv4 socket that is not UDP"));
    } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0 ||
               ntohs(local.sin_port) != LOG_PORT) {
        static_cast<void>(
            std::snprintf(what, size, "a UDP socket on port %u", unsigned{ntohs(local.sin_port)}));
    } else if (!alone) {
        // Any socket of the same user may join its port group, and take
        // a share of the text.
        static_cast<void>(
            std::snprintf(what, size, "a UDP socket with SO_REUSEPORT (ReusePort=yes)"));
    }
}

// Counts in `found` the sockets on LOG_PORT, other than the one whose inode
// is `own`, that the kernel's UDP table `path` shows. Returns 0, or -1 with
// errno set when the table can't be read whole. A table that does not
// exist holds none: udp6, on a kernel without IPv6.
int read_sharers(const char* path, unsigned long own, PortSharers* found)
{
    std::FILE* table = std::fopen(path, "re");
    if (table == nullptr)
        return errno == ENOENT ? 0 : -1;
    const int read = parse_udp_table(table, LOG_PORT, own, found);
    const int error = errno;
    static_cast<void>(std::fclose(table));
    errno = error;
    return read;
}

// Makes the passed socket `fd` hold its port alone, as the one net_setup
// binds does: a service manager sets SO_REUSEADDR on the sockets it makes,
// which lets any other program that sets it too bind the port beside it
// and take the text. Clears it first, so that no socket can join from now
// on, then looks for one that joined before. Returns 0, or -1 with `why`
// set when another socket shares the port or that can't be told.
int hold_alone(int fd, char* why, std::size_t size)
{
    why[0] = '\0';
    constexpr int OFF = 0;
    struct stat own {};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &OFF, sizeof OFF) < 0 || fstat(fd, &own) < 0) {
        static_cast<void>(std::snprintf(why, size, "cannot keep other sockets off UDP port %u: %s",
                                        unsigned{LOG_PORT}, std::strerror(errno)));
        return -1;
    }
    // The tables of this process's own network namespace, in /proc/self/net:
    // the service's ProcSubset=pid hides /proc/net. The kernel's socket
    // diagnostics (netlink) would also tell an IPv6-only socket apart, but
    // the service's RestrictAddressFamilies= leaves no netlink socket to ask.
    constexpr const char* TABLES[] = {"/proc/self/net/udp", "/proc/self/net/udp6"};
    PortSharers found;
    for (const char* table : TABLES) {
        if (read_sharers(table, static_cast<unsigned long>(own.st_ino), &found) < 0) {
            static_cast<void>(std::snprintf(
                why, size, "cannot tell whether another socket shares UDP port %u: %s: %s",
                unsigned{LOG_PORT}, table, std::strerror(errno)));
            return -1;
        }
    }
    if (found.ipv4 > 0)
        static_cast<void>(std::snprintf(why, size,
                                        "another socket shares UDP port %u and can take its text: "
                                        "ss -uanp 'sport = :%u' shows whose",
                                        unsigned{LOG_PORT}, unsigned{LOG_PORT}));
    else if (found.ipv6_any > 0)
        static_cast<void>(std::snprintf(why, size,
                                        "an IPv6 socket on [::] shares UDP port %u and can take "
                                        "its text unless it is IPv6-only, which korvi-logger "
                                        "can't see: ss -uanp 'sport = :%u' shows whose",
                                        unsigned{LOG_PORT}, unsigned{LOG_PORT}));
    return why[0] == '\0' ? 0 : -1;
}

} // namespace

int net_setup()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;

    // No SO_REUSEADDR: the bind must fail while anyone else holds the port,
    // because that failure is how a second copy learns the logger is running.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(LOG_PORT);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int net_passed(char* why, std::size_t size)
{
    why[0] = '\0';
    char what[64] = "";
    const long pid = parse_count(std::getenv("LISTEN_PID"));
    const char* fds = std::getenv("LISTEN_FDS");
    const long count = parse_count(fds);
    // A manager that passed them to another process, or nothing at all.
    const bool ours = pid == static_cast<long>(getpid()) && count != 0;
    if (ours && count < 0)
        static_cast<void>(std::snprintf(what, sizeof what, "LISTEN_FDS=%.30s, which counts nothing",
                                        fds == nullptr ? "" : fds));
    else if (ours && count > 1)
        static_cast<void>(std::snprintf(what, sizeof what, "%ld sockets", count));
    else if (ours)
        check_passed(FIRST_PASSED_FD, what, sizeof what);
    if (what[0] != '\0')
        static_cast<void>(std::snprintf(why, size,
                                        "the service manager passed %s; korvi-logger needs one "
                                        "IPv4 UDP socket on port %u: ListenDatagram=0.0.0.0:%u",
                                        what, unsigned{LOG_PORT}, unsigned{LOG_PORT}));
    else if (ours)
        static_cast<void>(hold_alone(FIRST_PASSED_FD, why, size));
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return ours && why[0] == '\0' ? FIRST_PASSED_FD : -1;
}
