// Faults no real stdout or kernel makes on demand, made by the kernel all
// the same: a seccomp filter on the logger makes one system call fail or
// kill it. Everything that depends on the architecture (system call
// numbers, seccomp audit architectures) lives in this file's .cpp.
#pragma once

#include <chrono>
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
};

// Says why no seccomp filter can be put on the logger here (an architecture
// this file knows no audit number for, or an emulator such as qemu-user,
// which refuses filters), or "" when one can. On a native kernel of a known
// architecture it is "".
std::string seccomp_problem();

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
};
// Waits up to `deadline` for the logger's next held call.
HeldCall hold_next_call(int listener, std::chrono::milliseconds deadline);
// Lets a held call go on as the logger made it; false on failure (errno).
bool let_call_go(int listener, const HeldCall& call);

} // namespace korvi_test
