// Under a service manager: the logger takes the socket the manager hands
// over when it is the one it would bind, refuses any other and binds
// nothing beside it, lets no other socket join its port, and says
// "READY=1" on the socket that NOTIFY_SOCKET names once it holds the port
// and watches SIGINT, and only then; without the manager's variables it
// runs exactly as it does in a terminal.
#include "logger_process.h"
#include "network_namespace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace korvi_test {

// Outside the unnamed namespace, so that GoogleTest finds operator<< for them.
struct NoticeCase {
    const char* name;
    bool abstract; // an abstract socket name ("@..."), or a path
    size_t size;   // of NOTIFY_SOCKET's value; 0 for a short one
};

// What a test hands over, as a service manager would.
enum class Passed {
    Udp4AnyAddress,         // ListenDatagram=0.0.0.0:17825, without the manager's options
    Udp4Reusable,           // the same as systemd makes it: with SO_REUSEADDR
    Udp4ReusePort,          // ... and ReusePort=yes: SO_REUSEPORT too
    Udp4Shared,             // SO_REUSEADDR, and another program's socket bound beside it
    Udp4SharedLoopback,     // ... another program's, on 127.0.0.1
    Udp4SharedWith6,        // ... another program's dual-stack IPv6 socket on [::]
    Udp4SharedMapped,       // ... another program's IPv6 socket on ::ffff:127.0.0.1
    Udp4BesideIpv6Only,     // ... another program's IPv6-only socket on [::]
    Udp4BesideIpv6Loopback, // ... another program's IPv6 socket on [::1]
    Udp4Loopback,           // ListenDatagram=127.0.0.1:17825
    Udp6DualStack,          // ListenDatagram=17825
    Udp6Only,               // ListenDatagram=[::1]:17825
    Udp4OtherPort,          // ListenDatagram=0.0.0.0:17826
    UdpLite4,               // ListenDatagram=0.0.0.0:17825 with SocketProtocol=udplite
    Tcp4,                   // ListenStream=0.0.0.0:17825
    UnixDatagram,           // ListenDatagram=/run/korvi.sock
    Pipe,                   // not a socket
    Nothing,                // LISTEN_FDS=1, but descriptor 3 is not open
    TwoSockets,             // two ListenDatagram= lines
};

struct HandoverCase {
    const char* name;
    Passed passed;
    ListenPid pid;
    ListenFds count;
    std::string refused; // the line on stderr when it refuses, or "": it relays
    bool binds = false;  // the hand-over is not for it, and it binds as in a terminal
};

struct UnusableCase {
    const char* name;
    std::string value; // NOTIFY_SOCKET's value
};

struct TableFaultCase {
    const char* name;
    const char* file;    // how the name of the table ends
    bool opening;        // its opening fails, or else its reading
    int error;           // with this errno
    std::string refused; // the line on stderr, or "": it relays
};

namespace {

// The files (not sockets, pipes or others) that the process has open,
// one a line, or "".
std::string files_left_open(const LoggerRun& run)
{
    std::string files;
    for (const auto& [fd, target] : open_descriptors(run.pid))
        if (fd > 2 && target.rfind("/", 0) == 0)
            files += std::to_string(fd) + " " + target + "\n";
    return files;
}

// A datagram socket of the test's own, as a service manager listens on:
// a path in /tmp, or an abstract name, unique to this process and object.
// fd is -1 when it could not be bound. Closed, and its path removed, when
// it goes out of scope.
struct NoticeSocket {
    int fd = -1;
    std::string name; // as NOTIFY_SOCKET gives it
    sockaddr_un addr{};
    socklen_t addr_len = 0;

    // `size`: of the name, padded; 0 leaves it short.
    explicit NoticeSocket(bool abstract, size_t size = 0)
    {
        static std::atomic<int> count{0};
        const std::string unique =
            "korvi-notify-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        name = abstract ? "@" + unique : "/tmp/" + unique;
        if (name.size() < size)
            name.append(size - name.size(), 'x');
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (abstract)
            addr.sun_path[0] = '\0';
        addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    NoticeSocket(const NoticeSocket&) = delete;
    NoticeSocket& operator=(const NoticeSocket&) = delete;
    ~NoticeSocket()
    {
        if (fd < 0)
            return;
        close(fd);
        if (name[0] == '/')
            unlink(name.c_str());
    }
};

// The next notice on `s`, waiting for it until EVENT_DEADLINE, or when
// `wait` is false only if one is there already; "" when none came.
std::string next_notice(const NoticeSocket& s, bool wait)
{
    pollfd p{s.fd, POLLIN, 0};
    const int ms = wait ? static_cast<int>(std::chrono::milliseconds(EVENT_DEADLINE).count()) : 0;
    int ready;
    do
        ready = poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return "";
    char notice[256];
    const ssize_t n = recv(s.fd, notice, sizeof notice, MSG_DONTWAIT);
    return n > 0 ? std::string(notice, static_cast<size_t>(n)) : "";
}

class ServiceTest : public LoggerTest {};
class Notice : public LoggerTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(Notice, ReadyOnceWhenThePortIsHeld)
{
    const NoticeSocket notices(GetParam().abstract, GetParam().size);
    ASSERT_GE(notices.fd, 0) << "cannot bind " << notices.name << ": " << std::strerror(errno);
    LoggerRun& run = spawn({.env = {"NOTIFY_SOCKET=" + notices.name}});
    const std::string notice = next_notice(notices, true);
    const bool held = port_socket(run).drops >= 0;
    EXPECT_EQ("READY=1", notice);
    EXPECT_TRUE(held) << "the notice came before the logger held UDP " << LOGGER_PORT;

    expect_relays_and_stops(run);
    EXPECT_EQ("", next_notice(notices, false)) << "a second notice";
}

// The largest names that fit an address: 108 bytes, with no room left for
// a terminating NUL, or, for an abstract name, the NUL that replaces '@'.
const NoticeCase NOTICE_CASES[] = {
    {"Path", false, 0},
    {"AbstractName", true, 0},
    {"PathOfTheLargestSize", false, sizeof(sockaddr_un::sun_path)},
    {"AbstractNameOfTheLargestSize", true, sizeof(sockaddr_un::sun_path)},
};

INSTANTIATE_TEST_SUITE_P(ServiceTest, Notice, ::testing::ValuesIn(NOTICE_CASES), CaseName());

// A logger that can't take the port is not ready: the service manager hears
// nothing, and sees it end with 255.
TEST_F(ServiceTest, PortHeldSendsNoNotice)
{
    const NoticeSocket notices(false);
    ASSERT_GE(notices.fd, 0) << "cannot bind " << notices.name << ": " << std::strerror(errno);
    const ScopedFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = ipv4_address("0.0.0.0");
    ASSERT_EQ(0, bind(holder.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any))
        << std::strerror(errno);
    LoggerRun& run = spawn({.env = {"NOTIFY_SOCKET=" + notices.name}});
    EXPECT_EQ("exited with 255", finish(run));
    EXPECT_EQ(std::string(BANNER_LINE) + FAILED_LINE, run.output);
    EXPECT_EQ("", next_notice(notices, false)) << "a notice from a logger that never ran";
}

// A notice socket whose queue is full, as one nobody reads: the logger
// does not wait to be heard, and runs as it would without it.
TEST_F(ServiceTest, FullNoticeSocketDoesNotHoldItUp)
{
    const NoticeSocket notices(true);
    ASSERT_GE(notices.fd, 0) << "cannot bind " << notices.name << ": " << std::strerror(errno);
    {
        const ScopedFd filler(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto* to = reinterpret_cast<const sockaddr*>(&notices.addr);
        int queued = 0;
        while (queued < 10'000 &&
               sendto(filler.fd, "x", 1, MSG_DONTWAIT, to, notices.addr_len) == 1)
            ++queued;
        ASSERT_EQ(EAGAIN, errno) << "the notice socket did not fill after " << queued;
    }
    LoggerRun& run = start({.env = {"NOTIFY_SOCKET=" + notices.name}});
    expect_relays_and_stops(run);
}

const UnusableCase UNUSABLE_CASES[] = {
    {"Empty", ""},
    {"RelativePath", "korvi-notify-socket"},
    {"NoSuchPath", "/nonexistent/korvi-notify-socket"},
    {"NotASocket", "/dev/null"},
    {"AtAlone", "@"},
    {"PathOneByteTooLong", "/tmp/" + std::string(sizeof(sockaddr_un::sun_path) - 4, 'x')},
    {"AbstractNameOneByteTooLong", "@" + std::string(sizeof(sockaddr_un::sun_path), 'x')},
    {"LongerThanAnAddress", "/tmp/" + std::string(200, 'x')},
};

class UnusableNoticeSocket : public LoggerTest,
                             public ::testing::WithParamInterface<UnusableCase> {};

// Whatever NOTIFY_SOCKET holds, the logger does what it does without it.
TEST_P(UnusableNoticeSocket, ChangesNothing)
{
    LoggerRun& run = start({.env = {"NOTIFY_SOCKET=" + GetParam().value}});
    expect_relays_and_stops(run);
}

INSTANTIATE_TEST_SUITE_P(ServiceTest, UnusableNoticeSocket, ::testing::ValuesIn(UNUSABLE_CASES),
                         CaseName());

// A logger that can't watch SIGINT is not ready: it says nothing to the
// manager before it ends with status 1 (here: one descriptor short).
TEST_F(ServiceTest, NoNoticeWhenItCannotWatchSigint)
{
    if (const std::string why = descriptor_limit_problem(); !why.empty())
        GTEST_SKIP() << why;
    const NoticeSocket notices(true);
    ASSERT_GE(notices.fd, 0) << "cannot bind " << notices.name << ": " << std::strerror(errno);
    LoggerRun& run =
        spawn({.first_free_fd = FD_SETSIZE - 1, .env = {"NOTIFY_SOCKET=" + notices.name}});
    EXPECT_EQ("exited with 1", finish(run));
    EXPECT_EQ("korvi-logger: descriptor 1024: beyond the 1024 that select can watch; start "
              "korvi-logger with fewer descriptors open\n",
              error_output(run));
    EXPECT_EQ("", next_notice(notices, false)) << "READY=1 before SIGINT was watched";
}

// How a test binds a socket of its own, as other programs bind them.
struct Bind {
    int family = AF_INET;
    const char* address = "0.0.0.0";
    int port = LOGGER_PORT;
    int type = SOCK_DGRAM;
    int protocol = 0;
    bool v6only = true;
    std::vector<int> options; // SOL_SOCKET options set to 1 before the bind
};

// A socket bound as `b` says; -1 on failure, with errno set.
int bound(const Bind& b)
{
    const int fd = socket(b.family, b.type | SOCK_CLOEXEC, b.protocol);
    if (fd < 0)
        return -1;
    constexpr int ON = 1;
    for (int option : b.options)
        setsockopt(fd, SOL_SOCKET, option, &ON, sizeof ON);
    int rc;
    if (b.family == AF_INET) {
        sockaddr_in a = ipv4_address(b.address);
        a.sin_port = htons(static_cast<uint16_t>(b.port));
        rc = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
        const int only = b.v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(b.port));
        inet_pton(AF_INET6, b.address, &a.sin6_addr);
        rc = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Sockets that other programs bind to share a port (socat's reuseaddr,
// podman's pasta, a syslog daemon's UDP input): none may join the port
// of a running logger.
const Bind JOINERS[] = {
    {.options = {SO_REUSEADDR}},
    {.address = "127.0.0.1", .options = {SO_REUSEADDR}},
    {.options = {SO_REUSEADDR, SO_REUSEPORT}},
    {.family = AF_INET6, .address = "::", .v6only = false, .options = {SO_REUSEADDR}},
};

// Says which of JOINERS could bind the logger's port, and how the others
// failed if not all with EADDRINUSE; "" when each was refused as taken.
std::string joiners_let_in()
{
    std::string said;
    for (const Bind& joiner : JOINERS) {
        if (joiner.family == AF_INET6 && !ipv6_problem().empty())
            continue;
        const int fd = bound(joiner);
        const std::string what =
            std::string(joiner.address) + ":" + std::to_string(joiner.port) + " with " +
            (joiner.options.size() > 1 ? "SO_REUSEADDR and SO_REUSEPORT" : "SO_REUSEADDR");
        if (fd >= 0) {
            close(fd);
            said += what + ": bound; ";
        } else if (errno != EADDRINUSE) {
            said += what + ": " + std::strerror(errno) + "; ";
        }
    }
    return said;
}

// A listening TCP socket on the logger's port at 0.0.0.0; -1 on failure.
int listening_tcp()
{
    const int fd = bound({.type = SOCK_STREAM});
    if (fd >= 0 && listen(fd, 1) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The descriptors a service manager would hand over for `passed`, and
// those of the test's own that go with them (another program's socket);
// closed when it goes out of scope, as the manager closes its own.
struct PassedFds {
    std::vector<int> fds;
    std::vector<int> kept;

    explicit PassedFds(Passed passed)
    {
        int pipe_ends[2];
        switch (passed) {
        case Passed::Udp4AnyAddress:
            fds = {bound({})};
            break;
        case Passed::Udp4Reusable:
            fds = {bound({.options = {SO_REUSEADDR}})};
            break;
        case Passed::Udp4ReusePort:
            fds = {bound({.options = {SO_REUSEADDR, SO_REUSEPORT}})};
            break;
        case Passed::Udp4Shared:
            fds = {bound({.options = {SO_REUSEADDR}})};
            kept = {bound({.options = {SO_REUSEADDR}})};
            break;
        case Passed::Udp4SharedLoopback:
            fds = {bound({.options = {SO_REUSEADDR}})};
            kept = {bound({.address = "127.0.0.1", .options = {SO_REUSEADDR}})};
            break;
        case Passed::Udp4SharedWith6:
            fds = {bound({.options = {SO_REUSEADDR}})};
            kept = {bound(
                {.family = AF_INET6, .address = "::", .v6only = false, .options = {SO_REUSEADDR}})};
            break;
        case Passed::Udp4SharedMapped:
            fds = {bound({.options = {SO_REUSEADDR}})};
            kept = {bound({.family = AF_INET6,
                           .address = "::ffff:127.0.0.1",
                           .v6only = false,
                           .options = {SO_REUSEADDR}})};
            break;
        case Passed::Udp4BesideIpv6Only:
            fds = {bound({.options = {SO_REUSEADDR}})};
            kept = {bound({.family = AF_INET6, .address = "::"})};
            break;
        case Passed::Udp4BesideIpv6Loopback:
            fds = {bound({.options = {SO_REUSEADDR}})};
            kept = {bound({.family = AF_INET6, .address = "::1"})};
            break;
        case Passed::Udp4Loopback:
            fds = {bound({.address = "127.0.0.1"})};
            break;
        case Passed::Udp6DualStack:
            fds = {bound({.family = AF_INET6, .address = "::", .v6only = false})};
            break;
        case Passed::Udp6Only:
            fds = {bound({.family = AF_INET6, .address = "::1"})};
            break;
        case Passed::Udp4OtherPort:
            fds = {bound({.port = LOGGER_PORT + 1})};
            break;
        case Passed::UdpLite4:
            fds = {bound({.protocol = IPPROTO_UDPLITE})};
            break;
        case Passed::Tcp4:
            fds = {listening_tcp()};
            break;
        case Passed::UnixDatagram:
            fds = {socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
            break;
        case Passed::Pipe:
            fds = {pipe2(pipe_ends, O_CLOEXEC) == 0 ? pipe_ends[0] : -1};
            if (fds[0] >= 0)
                close(pipe_ends[1]);
            break;
        case Passed::Nothing:
            break;
        case Passed::TwoSockets:
            fds = {bound({}), bound({.port = LOGGER_PORT + 1})};
            break;
        }
    }
    PassedFds(const PassedFds&) = delete;
    PassedFds& operator=(const PassedFds&) = delete;
    ~PassedFds()
    {
        for (const auto* list : {&fds, &kept})
            for (int fd : *list)
                if (fd >= 0)
                    close(fd);
    }
    bool made() const
    {
        const auto open = [](int fd) { return fd >= 0; };
        return std::all_of(fds.begin(), fds.end(), open) &&
               std::all_of(kept.begin(), kept.end(), open);
    }
    long inode(size_t i) const
    {
        struct stat st {};
        return fstat(fds[i], &st) == 0 ? static_cast<long>(st.st_ino) : -1;
    }
};

// The line on stderr for a hand-over that is not the socket the logger
// would bind, `what`.
std::string passed_wrong(const std::string& what)
{
    return "korvi-logger: the service manager passed " + what +
           "; korvi-logger needs one IPv4 UDP socket on port 17825: "
           "ListenDatagram=0.0.0.0:17825\n";
}

const std::string SHARED = "korvi-logger: another socket shares UDP port 17825 and can take its "
                           "text: ss -uanp 'sport = :17825' shows whose\n";
const std::string SHARED_IPV6_ANY =
    "korvi-logger: an IPv6 socket on [::] shares UDP port 17825 and can take its text unless it "
    "is IPv6-only, which korvi-logger can't see: ss -uanp 'sport = :17825' shows whose\n";

// The hand-overs with an IPv6 socket of another program beside them.
bool beside_ipv6(Passed passed)
{
    return passed == Passed::Udp4SharedWith6 || passed == Passed::Udp4SharedMapped ||
           passed == Passed::Udp4BesideIpv6Only || passed == Passed::Udp4BesideIpv6Loopback;
}

// clang-format off
const HandoverCase HANDOVER_CASES[] = {
    {"Ipv4AnyAddress", Passed::Udp4AnyAddress, ListenPid::Logger, COUNTED, ""},
    {"Ipv4AsSystemdMakesIt", Passed::Udp4Reusable, ListenPid::Logger, COUNTED, ""},
    {"Ipv4Loopback", Passed::Udp4Loopback, ListenPid::Logger, COUNTED, ""},
    {"ReusePort", Passed::Udp4ReusePort, ListenPid::Logger, COUNTED,
     passed_wrong("a UDP socket with SO_REUSEPORT (ReusePort=yes)")},
    {"SharedWithAnotherProgram", Passed::Udp4Shared, ListenPid::Logger, COUNTED, SHARED},
    {"SharedOnLoopback", Passed::Udp4SharedLoopback, ListenPid::Logger, COUNTED, SHARED},
    {"SharedOnAMappedAddress", Passed::Udp4SharedMapped, ListenPid::Logger, COUNTED, SHARED},
    // The kernel's table does not tell an IPv6-only socket on [::] from a
    // dual-stack one: both are refused, with words true of both.
    {"SharedWithADualStackSocket", Passed::Udp4SharedWith6, ListenPid::Logger, COUNTED,
     SHARED_IPV6_ANY},
    {"BesideAnIpv6OnlySocket", Passed::Udp4BesideIpv6Only, ListenPid::Logger, COUNTED,
     SHARED_IPV6_ANY},
    {"BesideAnIpv6LoopbackSocket", Passed::Udp4BesideIpv6Loopback, ListenPid::Logger, COUNTED, ""},
    {"Ipv6DualStack", Passed::Udp6DualStack, ListenPid::Logger, COUNTED, passed_wrong("an IPv6 socket")},
    {"Ipv6Only", Passed::Udp6Only, ListenPid::Logger, COUNTED, passed_wrong("an IPv6 socket")},
    {"OtherPort", Passed::Udp4OtherPort, ListenPid::Logger, COUNTED,
     passed_wrong("a UDP socket on port 17826")},
    {"UdpLite", Passed::UdpLite4, ListenPid::Logger, COUNTED,
     passed_wrong("an IPv4 socket that is not UDP")},
    {"Tcp", Passed::Tcp4, ListenPid::Logger, COUNTED, passed_wrong("an IPv4 socket that is not UDP")},
    {"UnixDatagram", Passed::UnixDatagram, ListenPid::Logger, COUNTED,
     passed_wrong("a socket that is not IPv4")},
    {"NotASocket", Passed::Pipe, ListenPid::Logger, COUNTED, passed_wrong("descriptor 3, not a socket")},
    {"NotOpen", Passed::Nothing, ListenPid::Logger, fds_text("1"), passed_wrong("descriptor 3, not open")},
    {"TwoSockets", Passed::TwoSockets, ListenPid::Logger, COUNTED, passed_wrong("2 sockets")},
    {"CountNotANumber", Passed::Udp4AnyAddress, ListenPid::Logger, fds_text("one"),
     passed_wrong("LISTEN_FDS=one, which counts nothing")},
    // 2^64 + 1: a count that wraps to 1 would take descriptor 3.
    {"CountTooLong", Passed::Udp4AnyAddress, ListenPid::Logger, fds_text("18446744073709551617"),
     passed_wrong("LISTEN_FDS=18446744073709551617, which counts nothing")},
    {"CountEmpty", Passed::Udp4AnyAddress, ListenPid::Logger, fds_text(""),
     passed_wrong("LISTEN_FDS=, which counts nothing")},
    {"CountUnset", Passed::Udp4AnyAddress, ListenPid::Logger, UNSET,
     passed_wrong("LISTEN_FDS=, which counts nothing")},
    // Not for it: it binds the port itself, as in a terminal.
    {"ForAnotherProcess", Passed::Udp4OtherPort, ListenPid::Other, COUNTED, "", true},
    {"CountZero", Passed::Udp4OtherPort, ListenPid::Logger, fds_text("0"), "", true},
};
// clang-format on

class HandedOver : public LoggerTest, public ::testing::WithParamInterface<HandoverCase> {};

// The socket handed over is relayed from when it is the one the logger
// would bind, nothing else is bound, and no other socket can join its port
// while it runs; anything else is refused, with one line that says why,
// status 255 and nothing bound beside it. Where the kernel can filter
// system calls, a bind kills the logger, so none can pass unseen.
TEST_P(HandedOver, TakesOnlyTheSocketItWouldBind)
{
    const HandoverCase& c = GetParam();
    if (const std::string why = ipv6_problem();
        !why.empty() && (c.passed == Passed::Udp6DualStack || c.passed == Passed::Udp6Only ||
                         beside_ipv6(c.passed)))
        GTEST_SKIP() << why;
    const PassedFds passed(c.passed);
    ASSERT_TRUE(passed.made()) << "cannot make the sockets to hand over: " << std::strerror(errno);
    const Fault no_bind = c.binds || !seccomp_problem().empty() ? Fault::None : Fault::BindKills;
    LoggerRun& run = spawn({.handover = Handover{passed.fds, c.pid, c.count}, .fault = no_bind});
    if (!c.refused.empty()) {
        EXPECT_EQ("exited with 255", finish(run));
        EXPECT_EQ(BANNER_LINE, run.output);
        EXPECT_EQ(c.refused, error_output(run));
        return;
    }
    ASSERT_TRUE(wait_holds_port(run)) << "the logger holds no socket on UDP " << LOGGER_PORT;
    // Once it has relayed a line it is past its start-up: what it holds then
    // is what it relays from.
    ASSERT_EQ(3, send_datagram("hi\n")) << std::strerror(errno);
    ASSERT_TRUE(read_until(run, "hi\n")) << "got: " << run.output;
    EXPECT_EQ(1, port_sockets(run)) << "sockets the logger holds on UDP " << LOGGER_PORT;
    if (!c.binds)
        EXPECT_EQ(passed.inode(0), port_socket(run).inode)
            << "the logger's socket is not the one handed over";
    else
        EXPECT_NE(passed.inode(0), port_socket(run).inode) << "it took a socket not meant for it";
    EXPECT_EQ("", joiners_let_in()) << "other sockets joined the logger's port";
    EXPECT_EQ("", files_left_open(run)) << "files the start-up opened";
    EXPECT_EQ("exited with 0", interrupt(run));
    EXPECT_EQ(std::string(BANNER_LINE) + "hi\n" + STOPPED_LINE, run.output);
}

INSTANTIATE_TEST_SUITE_P(ServiceTest, HandedOver, ::testing::ValuesIn(HANDOVER_CASES), CaseName());

// Answers the logger's opens and reads for as long as it lives, as
// serve_files() does: the thread ends with the test, also when an
// assertion ends it early.
struct FileServer {
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}; // calls on the file that `decide` answered
    std::thread thread;
    FileServer(const LoggerRun& run, const char* file, bool opens, bool reads,
               std::function<int()> decide)
        : thread(
              serve_files, run.held_calls, std::string(file), opens, reads,
              [this, decide = std::move(decide)] {
                  ++answered;
                  return decide();
              },
              std::cref(done))
    {
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    ~FileServer()
    {
        done = true;
        thread.join();
    }
};

std::string cannot_tell(const char* table, int error)
{
    return std::string("korvi-logger: cannot tell whether another socket shares UDP port 17825: ") +
           table + ": " + std::strerror(error) + "\n";
}

const TableFaultCase TABLE_FAULT_CASES[] = {
    {"UdpTableDenied", "/net/udp", true, EACCES, cannot_tell("/proc/self/net/udp", EACCES)},
    {"Udp6TableDenied", "/net/udp6", true, EACCES, cannot_tell("/proc/self/net/udp6", EACCES)},
    {"NoDescriptorLeftForTheTable", "/net/udp", true, EMFILE,
     cannot_tell("/proc/self/net/udp", EMFILE)},
    {"UdpTableReadFails", "/net/udp", false, EIO, cannot_tell("/proc/self/net/udp", EIO)},
    {"Udp6TableReadFails", "/net/udp6", false, EIO, cannot_tell("/proc/self/net/udp6", EIO)},
    // A kernel without IPv6 (ipv6.disable=1) has no udp6 table, and no
    // IPv6 socket to share the port.
    {"NoUdp6Table", "/net/udp6", true, ENOENT, ""},
};

class TableFault : public LoggerTest, public ::testing::WithParamInterface<TableFaultCase> {};

// Where the kernel's tables can't be read whole, the logger can't tell
// whether the port is shared: it refuses the socket and says why, rather
// than take it unchecked.
TEST_P(TableFault, RefusesWhatItCannotCheck)
{
    if (const std::string why = seccomp_problem(); !why.empty())
        GTEST_SKIP() << why;
    const TableFaultCase& c = GetParam();
    const PassedFds passed(Passed::Udp4Reusable);
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    LoggerRun& run = spawn({.handover = Handover{passed.fds}, .fault = Fault::FilesServed});
    ASSERT_GE(run.held_calls, 0) << "no seccomp listener from the logger";
    const FileServer server(run, c.file, c.opening, !c.opening, [&c] { return c.error; });
    if (!c.refused.empty()) {
        EXPECT_EQ("exited with 255", finish(run));
        EXPECT_EQ(BANNER_LINE, run.output);
        EXPECT_EQ(c.refused, error_output(run));
    } else {
        expect_relays_and_stops(run);
    }
    EXPECT_GE(server.answered, 1) << "the logger never " << (c.opening ? "opened " : "read ")
                                  << c.file;
}

INSTANTIATE_TEST_SUITE_P(ServiceTest, TableFault, ::testing::ValuesIn(TABLE_FAULT_CASES),
                         CaseName());

// SO_REUSEADDR is cleared before the tables are read: a socket that tries
// to join the port while they are read is refused, where it would
// otherwise join after the look and take the text unseen.
TEST_F(ServiceTest, NoSocketJoinsWhileTheTablesAreRead)
{
    if (const std::string why = seccomp_problem(); !why.empty())
        GTEST_SKIP() << why;
    const PassedFds passed(Passed::Udp4Reusable);
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    LoggerRun& run = spawn({.handover = Handover{passed.fds}, .fault = Fault::FilesServed});
    ASSERT_GE(run.held_calls, 0) << "no seccomp listener from the logger";
    std::atomic<int> joined{-1}; // errno of the bind, or 0 when it bound
    const FileServer server(run, "/net/udp", true, false, [&joined] {
        const int fd = bound({.options = {SO_REUSEADDR}});
        joined = fd < 0 ? errno : 0;
        if (fd >= 0)
            close(fd);
        return 0;
    });
    expect_relays_and_stops(run);
    EXPECT_EQ(EADDRINUSE, joined.load())
        << "a socket with SO_REUSEADDR, bound while the logger opened /proc/self/net/udp: "
        << (joined == 0 ? "bound" : std::strerror(joined));
}

// A refusal has cleared SO_REUSEADDR on the manager's socket, and the
// program that shares it still takes the text: the next start on the same
// socket (Restart=, systemctl restart) refuses it again.
TEST_F(ServiceTest, EveryStartOnASharedSocketRefusesIt)
{
    for (const Passed shared : {Passed::Udp4Shared, Passed::Udp4SharedWith6}) {
        if (shared == Passed::Udp4SharedWith6 && !ipv6_problem().empty())
            continue;
        const PassedFds passed(shared);
        ASSERT_TRUE(passed.made()) << std::strerror(errno);
        for (int start = 1; start <= 2; ++start) {
            LoggerRun& run = spawn({.handover = Handover{passed.fds}});
            EXPECT_EQ("exited with 255", finish(run)) << "start " << start;
            EXPECT_EQ(shared == Passed::Udp4Shared ? SHARED : SHARED_IPV6_ANY, error_output(run))
                << "start " << start;
        }
    }
}

// What reaches the socket while no logger runs waits in its queue, since
// the manager holds the socket: the next logger relays it first, in order.
// This is what keeps a restart or an upgrade of the service from losing
// text.
TEST_F(ServiceTest, HandedOverSocketKeepsWhatCameBetweenTwoRuns)
{
    const PassedFds passed(Passed::Udp4AnyAddress);
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    ASSERT_EQ(7, send_datagram("before\n"));
    LoggerRun& first = start({.handover = Handover{passed.fds}});
    ASSERT_TRUE(read_until(first, "before\n")) << "got: " << first.output;
    ASSERT_EQ(7, send_datagram("during\n"));
    ASSERT_TRUE(read_until(first, "during\n")) << "got: " << first.output;
    EXPECT_EQ("exited with 0", interrupt(first));
    EXPECT_EQ(std::string(BANNER_LINE) + "before\nduring\n" + STOPPED_LINE, first.output);

    for (const char* text : {"between 1\n", "between 2\n"})
        ASSERT_EQ(10, send_datagram(text));
    LoggerRun& second = start({.handover = Handover{passed.fds}});
    ASSERT_TRUE(read_until(second, "between 2\n")) << "got: " << second.output;
    EXPECT_EQ("exited with 0", interrupt(second));
    EXPECT_EQ(std::string(BANNER_LINE) + "between 1\nbetween 2\n" + STOPPED_LINE, second.output);
}

// The descriptor that shows SIGINT is above the endpoint's, also when the
// handed-over endpoint is 3 and descriptor 0 is free: the stop then never
// writes a datagram that came after it.
TEST_F(ServiceTest, SigintIsWatchedAboveTheHandedOverSocket)
{
    const PassedFds passed(Passed::Udp4AnyAddress);
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    LoggerRun& run = start({.stdin_closed = true, .handover = Handover{passed.fds}});
    // The descriptors that show signals, once the logger has made one.
    std::vector<int> signal_fds;
    const auto find_signal_fds = [&] {
        signal_fds.clear();
        for (const auto& [fd, target] : open_descriptors(run.pid))
            if (target.find("signalfd") != std::string::npos)
                signal_fds.push_back(fd);
        return !signal_fds.empty();
    };
    ASSERT_TRUE(wait_until(run, find_signal_fds)) << "the logger never watched SIGINT";
    ASSERT_EQ(1u, signal_fds.size()) << "signalfd descriptors of the logger";
    EXPECT_GT(signal_fds[0], 3) << "the SIGINT descriptor is below the endpoint, 3";
    expect_relays_and_stops(run);
}

// The hand-over is checked before the manager hears "ready": a start with
// the wrong socket fails as a start.
TEST_F(ServiceTest, RefusedHandoverSendsNoNotice)
{
    const NoticeSocket notices(true);
    ASSERT_GE(notices.fd, 0) << "cannot bind " << notices.name << ": " << std::strerror(errno);
    const PassedFds passed(Passed::Udp4OtherPort);
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    LoggerRun& run =
        spawn({.handover = Handover{passed.fds}, .env = {"NOTIFY_SOCKET=" + notices.name}});
    EXPECT_EQ("exited with 255", finish(run));
    EXPECT_EQ(passed_wrong("a UDP socket on port 17826"), error_output(run));
    EXPECT_EQ("", next_notice(notices, false)) << "READY=1 from a logger that refused its socket";
}

// With the socket handed over, READY=1 comes once, as with a bound one, and
// by then no other program can join the port that systemd's socket would
// have let it share.
TEST_F(ServiceTest, ReadyOnceWithTheHandedOverSocketHeldAlone)
{
    const NoticeSocket notices(false);
    ASSERT_GE(notices.fd, 0) << "cannot bind " << notices.name << ": " << std::strerror(errno);
    const PassedFds passed(Passed::Udp4Reusable);
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    LoggerRun& run =
        spawn({.handover = Handover{passed.fds}, .env = {"NOTIFY_SOCKET=" + notices.name}});
    EXPECT_EQ("READY=1", next_notice(notices, true));
    EXPECT_EQ("", joiners_let_in()) << "other sockets joined the port once READY=1 was sent";
    expect_relays_and_stops(run);
    EXPECT_EQ("", next_notice(notices, false)) << "a second notice";
}

// A Ctrl-C during start-up wins over a refused hand-over, as it does over
// a held port: the stop line and status 0.
TEST_F(ServiceTest, InterruptDuringStartupWinsOverRefusedHandover)
{
    for (const Passed wrong : {Passed::Udp4OtherPort, Passed::Udp4Shared}) {
        const PassedFds passed(wrong);
        ASSERT_TRUE(passed.made()) << std::strerror(errno);
        LoggerRun& run = spawn({.sigint = Sigint::Pending, .handover = Handover{passed.fds}});
        EXPECT_EQ("exited with 0", finish(run));
        EXPECT_EQ(std::string(BANNER_LINE) + STOPPED_LINE, run.output);
    }
}

// "@" alone names no socket: nothing goes to the empty abstract name, where
// a socket of the test's own listens.
TEST_F(ServiceTest, AtAloneNamesNoSocket)
{
    const ScopedFd empty_name(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX; // sun_path[0] is the NUL of an abstract name, and all of it
    ASSERT_EQ(0, bind(empty_name.fd, reinterpret_cast<const sockaddr*>(&addr),
                      offsetof(sockaddr_un, sun_path) + 1))
        << std::strerror(errno);
    LoggerRun& run = start({.env = {"NOTIFY_SOCKET=@"}});
    expect_relays_and_stops(run);
    char notice[64];
    EXPECT_EQ(-1, recv(empty_name.fd, notice, sizeof notice, MSG_DONTWAIT))
        << "a notice went to the empty abstract name";
}

// Another reader of the handed-over socket (a second service on the same
// socket unit, a debugging tool) may take a datagram between the logger's
// wait and its receive. The receive then finds nothing and must not wait
// for the next datagram: Ctrl-C would go unheard until one came. The kernel
// holds the logger's receive while the test reads the datagram first.
TEST_F(ServiceTest, InterruptHeardWhenAnotherReaderTookTheDatagram)
{
    if (const std::string why = seccomp_problem(); !why.empty())
        GTEST_SKIP() << why;
    const PassedFds passed(Passed::Udp4AnyAddress); // blocking, as the test made it
    ASSERT_TRUE(passed.made()) << std::strerror(errno);
    LoggerRun& run = start({.handover = Handover{passed.fds}, .fault = Fault::ReceiveHeld});
    ASSERT_GE(run.held_calls, 0) << "no seccomp listener from the logger";
    ASSERT_EQ(5, send_datagram("gone\n")) << std::strerror(errno);
    const HeldCall receive = hold_next_call(run.held_calls, EVENT_DEADLINE);
    ASSERT_TRUE(receive.held) << "the logger never tried to receive";
    char taken[16];
    ASSERT_EQ(5, recv(passed.fds[0], taken, sizeof taken, MSG_DONTWAIT)) << std::strerror(errno);
    ASSERT_TRUE(let_call_go(run.held_calls, receive)) << std::strerror(errno);
    EXPECT_EQ("exited with 0", interrupt(run));
    EXPECT_EQ(std::string(BANNER_LINE) + STOPPED_LINE, run.output);
}

} // namespace
} // namespace korvi_test
