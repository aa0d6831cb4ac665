// Readers of the text that comes from outside the program: the service
// manager's variables and the kernel's tables of UDP sockets. They give
// values; what to do with them is for their callers to decide.
#pragma once

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>

// The value of a decimal count that is all of `text`, at most 9 digits
// (LISTEN_PID, LISTEN_FDS), or -1 when `text` is missing or holds anything
// else: a sign, a space, no digit at all.
long parse_count(const char* text);

// Fills `addr` with the socket that `name` (NOTIFY_SOCKET) names: a path,
// or an abstract name written with a leading '@'. Returns the length of the
// address, or 0 when `name` is missing or names no socket that fits one.
socklen_t parse_notify_socket(const char* name, sockaddr_un* addr);

// The sockets on one UDP port, beside one of the logger's own, that the
// kernel's tables show.
struct PortSharers {
    // IPv4 sockets, and IPv6 ones on an IPv4-mapped address: the kernel may
    // deliver to them the IPv4 datagrams sent to the port.
    int ipv4 = 0;
    // IPv6 sockets on [::]. They take IPv4 datagrams too unless they were
    // made to take IPv6 alone (IPV6_V6ONLY), which the tables do not show.
    int ipv6_any = 0;
};

// Reads one row of /proc/net/udp or /proc/net/udp6 (the header excepted)
// and, when it is a socket on UDP port `port` other than the one whose inode
// is `own`, counts it in `found`. Returns 0, or -1 when `row` is no row of
// such a table.
int parse_udp_row(const char* row, unsigned port, unsigned long own, PortSharers* found);

// Reads a whole table, /proc/net/udp or udp6, its header first, and counts
// its rows as parse_udp_row() does. A row longer than the reader's line is
// read by its start, which holds every field used. Returns 0, or -1 with
// errno set when the table can't be read to its end, or EBADMSG when a row
// is not a row of such a table.
int parse_udp_table(std::FILE* table, unsigned port, unsigned long own, PortSharers* found);
