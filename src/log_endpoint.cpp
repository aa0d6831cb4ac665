#include "log_endpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first descriptor a service manager passes; the others follow it.
constexpr int FIRST_PASSED_FD = 3;

// The value of a decimal number that is all of `text` (at most 9 digits),
// or -1 when `text` is missing or holds anything else.
long parse_number(const char* text)
{
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9)
        return -1;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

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

// True when `row`, a line of a /proc/net/udp or udp6 table, is a socket on
// LOG_PORT that can take IPv4 datagrams, other than the one whose inode is
// `own`: an IPv4 socket, or an IPv6 one on :: (the table does not say
// whether it takes IPv6 alone) or on an IPv4-mapped address. Cuts `row`
// into its fields.
bool other_on_port(char* row, unsigned long own)
{
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    constexpr int LOCAL = 1;
    constexpr int INODE = 9;
    char* fields[INODE + 1] = {};
    char* rest = nullptr;
    int n = 0;
    for (char* f = strtok_r(row, " ", &rest); f != nullptr && n <= INODE;
         f = strtok_r(nullptr, " ", &rest))
        fields[n++] = f;
    char* colon = n > INODE ? std::strchr(fields[LOCAL], ':') : nullptr;
    if (colon == nullptr)
        return false;
    *colon = '\0';
    const char* address = fields[LOCAL];
    if (std::strtoul(colon + 1, nullptr, 16) != LOG_PORT ||
        std::strtoul(fields[INODE], nullptr, 10) == own)
        return false;
    if (std::strlen(address) == 8)
        return true;
    // Four 32-bit words in upper-case hex, each in the kernel's byte order.
    constexpr char ZEROS[] = "0000000000000000";
    return std::strlen(address) == 32 && std::strncmp(address, ZEROS, 16) == 0 &&
           (std::strcmp(address + 16, ZEROS) == 0 ||
            std::strncmp(address + 16, "FFFF0000", 8) == 0 ||
            std::strncmp(address + 16, "0000FFFF", 8) == 0);
}

// Counts the rows of the kernel's UDP table `path` for which
// other_on_port() holds. Returns the count, 0 when the table does not exist
// (a kernel without IPv6), or -1 with errno set when it can't be read.
int count_others(const char* path, unsigned long own)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    char chunk[4096];
    char row[256]; // a row is at most about 170 bytes; a longer one is cut
    std::size_t used = 0;
    bool header = true;
    int others = 0;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return got < 0 ? -1 : others;
        }
        for (const char* c = chunk; c < chunk + got; ++c) {
            if (*c != '\n') {
                if (used < sizeof row - 1)
                    row[used++] = *c;
                continue;
            }
            row[used] = '\0';
            used = 0;
            if (!header && other_on_port(row, own))
                ++others;
            header = false;
        }
    }
}

// Makes the passed socket `fd` hold its port alone, as the one net_setup
// binds does: a service manager sets SO_REUSEADDR on the sockets it makes,
// which lets any other program that sets it too bind the port beside it
// and take the text. Clears it, so that no socket can join from now on,
// then looks for one that joined before. Returns 0, or -1 with `why` set
// when another socket shares the port or that can't be told.
int hold_alone(int fd, char* why, std::size_t size)
{
    constexpr int OFF = 0;
    struct stat own {};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &OFF, sizeof OFF) < 0 || fstat(fd, &own) < 0) {
        static_cast<void>(std::snprintf(why, size, "cannot keep other sockets off UDP port %u: %s",
                                        unsigned{LOG_PORT}, std::strerror(errno)));
        return -1;
    }
    constexpr const char* TABLES[] = {"/proc/self/net/udp", "/proc/self/net/udp6"};
    int others = 0;
    for (const char* table : TABLES) {
        const int found = count_others(table, static_cast<unsigned long>(own.st_ino));
        if (found < 0) {
            static_cast<void>(std::snprintf(
                why, size, "cannot tell whether another socket shares UDP port %u: %s: %s",
                unsigned{LOG_PORT}, table, std::strerror(errno)));
            return -1;
        }
        others += found;
    }
    if (others == 0)
        return 0;
    static_cast<void>(std::snprintf(why, size,
                                    "another socket shares UDP port %u and would take its text: "
                                    "ss -uanp 'sport = :%u' shows whose",
                                    unsigned{LOG_PORT}, unsigned{LOG_PORT}));
    return -1;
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
    const long pid = parse_number(std::getenv("LISTEN_PID"));
    const char* fds = std::getenv("LISTEN_FDS");
    const long count = parse_number(fds);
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
