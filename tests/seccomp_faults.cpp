#include "seccomp_faults.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvi_test {
namespace {

// The seccomp audit architecture of the system calls this build makes: a
// filter checks it first, since the same number means another call on
// another architecture. 0 where no branch below knows it.
#if defined(__x86_64__) && defined(__ILP32__)
constexpr std::uint32_t AUDIT_ARCH_NATIVE = 0; // x32: its calls carry a flag bit; not covered
#elif defined(__x86_64__)
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_AARCH64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_S390X;
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_MIPSEL64;
#elif defined(__loongarch64) && defined(AUDIT_ARCH_LOONGARCH64)
constexpr std::uint32_t AUDIT_ARCH_NATIVE = AUDIT_ARCH_LOONGARCH64;
#else
constexpr std::uint32_t AUDIT_ARCH_NATIVE = 0;
#endif

// Offset in seccomp_data of the low 32 bits of the first argument.
constexpr std::uint32_t ARG0_LOW =
    offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

// One rule of a filter: what `call` does, when its first argument is
// `arg0` (any first argument when arg0 is -1).
struct Rule {
    long call;
    long arg0;
    std::uint32_t action;
};

// Adds the rule for a socket call: where the kernel has socketcall (s390x,
// i386), the C library may reach the call through it, with the call's
// number (SYS_BIND, ...) as its first argument, as Debian's glibc on s390x
// does for recvfrom.
void add_socket_rule(std::vector<Rule>& rules, long call, [[maybe_unused]] long socketcall_number,
                     std::uint32_t action)
{
    rules.push_back({call, -1, action});
#ifdef __NR_socketcall
    rules.push_back({__NR_socketcall, socketcall_number, action});
#endif
}

// The rules that make `fault` happen. The C library may reach select and
// poll through either of two calls; architectures that have only the newer
// one (arm64, riscv64, loongarch64) define no number for the older.
std::vector<Rule> fault_rules(Fault fault)
{
    const std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
    const std::uint32_t enomem = SECCOMP_RET_ERRNO | ENOMEM;
    std::vector<Rule> rules;
    switch (fault) {
    case Fault::None:
        break;
    case Fault::BindKills:
        add_socket_rule(rules, __NR_bind, SYS_BIND, kill);
        break;
    case Fault::SelectFails:
        rules.push_back({__NR_pselect6, -1, enomem});
#ifdef __NR_select
        rules.push_back({__NR_select, -1, enomem});
#endif
        break;
    case Fault::PollFails:
        rules.push_back({__NR_ppoll, -1, enomem});
#ifdef __NR_poll
        rules.push_back({__NR_poll, -1, enomem});
#endif
        break;
    case Fault::StdoutTakesNothing:
        // An "error" of 0 is a return value of 0: the write took nothing.
        rules.push_back({__NR_write, STDOUT_FILENO, SECCOMP_RET_ERRNO | 0});
        add_socket_rule(rules, __NR_bind, SYS_BIND, kill);
        break;
    case Fault::ReceiveHeld:
        add_socket_rule(rules, __NR_recvfrom, SYS_RECVFROM, SECCOMP_RET_USER_NOTIF);
        break;
    case Fault::FilesServed:
        rules.push_back({__NR_openat, -1, SECCOMP_RET_USER_NOTIF});
#ifdef __NR_open
        rules.push_back({__NR_open, -1, SECCOMP_RET_USER_NOTIF});
#endif
        rules.push_back({__NR_read, -1, SECCOMP_RET_USER_NOTIF});
        break;
    }
    return rules;
}

} // namespace

// The kernel runs the emulator, which shows the tests' own program as
// /proc/self/exe but can't hide itself from another process. A child that
// runs no program of its own shows the same executable as its parent,
// unless both are the emulator.
bool under_emulator()
{
    static const bool emulated = [] {
        char self[PATH_MAX] = {};
        char child_exe[PATH_MAX] = {};
        int gate[2];
        if (readlink("/proc/self/exe", self, sizeof self - 1) < 0 || pipe2(gate, O_CLOEXEC) != 0)
            return false;
        const pid_t child = fork();
        if (child == 0) {
            char byte;
            close(gate[1]);
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            } // until the parent has looked and closed its end
            _exit(0);
        }
        close(gate[0]);
        const std::string link = "/proc/" + std::to_string(child) + "/exe";
        const bool looked =
            child > 0 && readlink(link.c_str(), child_exe, sizeof child_exe - 1) > 0;
        close(gate[1]);
        if (child > 0)
            waitpid(child, nullptr, 0);
        return looked && std::strcmp(self, child_exe) != 0;
    }();
    return emulated;
}

std::string seccomp_problem()
{
    static const std::string problem = [] {
        if (AUDIT_ARCH_NATIVE == 0)
            return std::string("no seccomp audit architecture is known for this build's target, "
                               "so no filter can be written for it");
        if (under_emulator())
            return std::string("this runs under an emulator (qemu-user), which cannot install "
                               "seccomp filters");
        return std::string();
    }();
    return problem;
}

// A logger run on another architecture, or through the x32 calls, is killed
// at its first system call: a check then fails instead of passing unseen.
std::vector<sock_filter> fault_filter(Fault fault)
{
    const std::vector<Rule> rules = fault_rules(fault);
    if (rules.empty())
        return {};
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_NATIVE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    // x32 calls share AUDIT_ARCH_X86_64 and differ by this bit of their number.
    constexpr std::uint32_t X32_SYSCALL_BIT = 0x40000000;
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (const Rule& rule : rules) {
        const auto call = static_cast<std::uint32_t>(rule.call);
        if (rule.arg0 < 0) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
            continue;
        }
        // Not this call: skip the 4 statements of the rule. This call with
        // another argument: load the number back and go on.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 4));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0_LOW));
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.arg0), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return filter;
}

// A message of one byte with room for one descriptor beside it, which a
// socket pair carries from the child to the test. Made in place: it points
// into itself.
struct DescriptorMessage {
    char byte = 'L';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    DescriptorMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool holds_calls(Fault fault)
{
    return fault == Fault::ReceiveHeld || fault == Fault::FilesServed;
}

void install_filter(std::vector<sock_filter>& filter, int send_listener_to)
{
    if (filter.empty())
        return;
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(126);
    const unsigned flags = send_listener_to >= 0 ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    if (listener < 0)
        _exit(126);
    if (send_listener_to < 0)
        return;
    // The listener goes to the test alone: the logger does not inherit it.
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = static_cast<int>(listener);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (sendmsg(send_listener_to, &sent.message, 0) != 1)
        _exit(126);
    close(fd);
}

int receive_listener(int from, std::chrono::milliseconds deadline)
{
    pollfd ready{from, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(deadline.count())) != 1)
        return -1;
    DescriptorMessage got;
    if (recvmsg(from, &got.message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&got.message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

HeldCall hold_next_call(int listener, std::chrono::milliseconds deadline)
{
    pollfd ready{listener, POLLIN, 0};
    // Once the logger is gone and reaped, poll says POLLHUP alone, and a
    // receive would wait for a call that can never come (it does, on 6.1).
    if (poll(&ready, 1, static_cast<int>(deadline.count())) != 1 || (ready.revents & POLLIN) == 0)
        return {};
    seccomp_notif call{}; // the kernel wants it all zero
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
        return {};
    HeldCall held{true, call.id, static_cast<int>(call.pid), call.data.nr};
    for (int i = 0; i < 6; ++i)
        held.args[i] = call.data.args[i];
    return held;
}

bool let_call_go(int listener, const HeldCall& call)
{
    seccomp_notif_resp answer{};
    answer.id = call.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) == 0;
}

bool fail_call(int listener, const HeldCall& call, int error)
{
    seccomp_notif_resp answer{};
    answer.id = call.id;
    answer.error = -error;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) == 0;
}

std::string held_call_file(const HeldCall& call)
{
    const std::string proc = "/proc/" + std::to_string(call.pid);
    if (call.nr == __NR_read) {
        char target[PATH_MAX] = {};
        const std::string fd = proc + "/fd/" + std::to_string(call.args[0]);
        return readlink(fd.c_str(), target, sizeof target - 1) > 0 ? target : "";
    }
    unsigned long long path = 0;
    if (call.nr == __NR_openat)
        path = call.args[1]; // openat(dirfd, path, ...)
#ifdef __NR_open
    else if (call.nr == __NR_open)
        path = call.args[0];
#endif
    else
        return "";
    char name[PATH_MAX] = {};
    const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return "";
    // A read that reaches unmapped memory ends there, with what it got.
    const ssize_t got = pread(mem, name, sizeof name - 1, static_cast<off_t>(path));
    close(mem);
    return got > 0 ? std::string(name, strnlen(name, static_cast<size_t>(got))) : "";
}

void serve_files(int listener, const std::string& file, bool opens, bool reads,
                 const std::function<int()>& decide, const std::atomic<bool>& done)
{
    const auto named = [&file](const std::string& name) {
        return name.size() >= file.size() &&
               name.compare(name.size() - file.size(), file.size(), file) == 0;
    };
    while (!done) {
        const HeldCall call = hold_next_call(listener, std::chrono::milliseconds(20));
        pollfd gone{listener, 0, 0};
        if (!call.held && poll(&gone, 1, 0) == 1 && (gone.revents & POLLHUP) != 0)
            return; // the logger is gone: no call can come
        if (!call.held)
            continue;
        const bool read = call.nr == __NR_read;
        const int error = (read ? reads : opens) && named(held_call_file(call)) ? decide() : 0;
        if (error != 0)
            fail_call(listener, call, error);
        else
            let_call_go(listener, call);
    }
}

} // namespace korvi_test
