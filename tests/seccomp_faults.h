// Faults no real stdout or kernel makes on demand, made by the kernel all
// the same: a seccomp filter on the logger makes one system call fail or
// kill it. Everything that depends on the architecture (system call
// numbers, seccomp audit architectures) lives in this file's .cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <linux/filter.h>
#include <string>
#include <vector>

namespace korvi_test {

// A system call that the kernel makes misbehave for the logger.
enum class Fault {
    None,
    BindKills,   // bind(2) kills the logger with SIGSYS: proves it never took the port
    SelectFails, // select(2) fails with ENOMEM
    PollFails,   // poll(2) fails with ENOMEM
    // write(2) to stdout returns 0, taking nothing and naming no error; and
    // bind(2) kills, as with BindKills.
    StdoutTakesNothing,
    // recvfrom(2) waits for the test to let it go (a seccomp listener,
    // LoggerRun::held_calls), so the test can act between the logger's
    // wait and its receive.
    ReceiveHeld,
    // Every open(2), openat(2) and read(2) waits for the test's answer
    // (serve_files), so that the opening or the reading of one file can
    // fail, or the test act before it goes on. The dynamic loader's too.
    FilesServed,
};

// Says why no seccomp filter can be put on the logger here (an architecture
// this file knows no audit number for, or an emulator such as qemu-user,
// which refuses filters), or "" when one can. On a native kernel of a known
// architecture it is "".
std::string seccomp_problem();

// True when this process runs under an emulator such as qemu-user, which
// can't do all a kernel can: install a seccomp filter, or (for a guest of
// the other byte order) pass every netlink message on.
bool under_emulator();

// The filter that makes `fault` happen, or an empty one for Fault::None.
// Built before fork, since the child may not allocate.
std::vector<sock_filter> fault_filter(Fault fault);

// True when `fault` holds calls for the test to let go, through a listener
// that the child sends to the test.
bool holds_calls(Fault fault);

// In the child, before exec: installs `filter`, if any, and when
// `send_listener_to` is a socket, sends the filter's listener through it;
// _exit(126) when the kernel refuses either.
void install_filter(std::vector<sock_filter>& filter, int send_listener_to = -1);

// In the test: the listener the child sent through `from`, or -1.
int receive_listener(int from, std::chrono::milliseconds deadline);

// A call of the logger that the kernel holds for the test.
struct HeldCall {
    bool held = false;
    unsigned long long id = 0;
    int pid = 0;                     // the caller's
    int nr = -1;                     // the system call's number
    unsigned long long args[6] = {}; // its arguments
};
// Waits up to `deadline` for the logger's next held call; returns none at
// once when the logger is gone.
HeldCall hold_next_call(int listener, std::chrono::milliseconds deadline);
// Lets a held call go on as the logger made it; false on failure (errno).
bool let_call_go(int listener, const HeldCall& call);
// Ends a held call with the error `error` (an errno value), not made.
bool fail_call(int listener, const HeldCall& call, int error);

// The file that a held open or read names: the path an open opens, read
// from the caller's memory, or what a read's descriptor is open on, as
// /proc/PID/fd shows it (/proc/self resolved). "" for any other call, or
// when it can't be told.
std::string held_call_file(const HeldCall& call);

// Answers the calls of Fault::FilesServed on `listener` until `done` is
// set: a call on a file whose name ends with `file` gets the answer of
// `decide` (an errno value to fail it with, or 0 to let it go on), made
// while the call is held; every other call goes on.
void serve_files(int listener, const std::string& file, bool opens, bool reads,
                 const std::function<int()>& decide, const std::atomic<bool>& done);

} // namespace korvi_test
