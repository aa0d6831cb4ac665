#include "parse.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

long parse_count(const char* text)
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

socklen_t parse_notify_socket(const char* name, sockaddr_un* addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    const std::size_t len = name == nullptr ? 0 : std::strlen(name);
    // "@" alone would be the empty abstract name: no socket a manager names.
    if (len < 2 || len > sizeof addr->sun_path || (name[0] != '/' && name[0] != '@'))
        return 0;
    std::memcpy(addr->sun_path, name, len);
    if (name[0] == '@')
        addr->sun_path[0] = '\0'; // the abstract namespace
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
}

namespace {

// The address that `hex` holds as the kernel prints it in its UDP tables:
// 8 or 32 hex digits, each group of 8 a 32-bit word of the address as it
// lies in memory, printed as a number of this machine's byte order. Returns
// its length in bytes, 4 or 16, or 0 when `hex` is no such address.
std::size_t parse_address(const char* hex, unsigned char* bytes)
{
    const std::size_t digits = std::strlen(hex);
    if (digits != 8 && digits != 32)
        return 0;
    for (std::size_t word = 0; word < digits / 8; ++word) {
        char group[9] = {};
        std::memcpy(group, hex + 8 * word, 8);
        char* end = nullptr;
        const auto as_printed = static_cast<std::uint32_t>(std::strtoul(group, &end, 16));
        if (end != group + 8)
            return 0;
        std::memcpy(bytes + 4 * word, &as_printed, 4);
    }
    return digits / 2;
}

// True when `bytes` (an IPv6 address, as parse_address gives it) is an
// IPv4-mapped one, ::ffff:a.b.c.d, printed by a kernel of either byte
// order: under an emulator such as qemu-user, the tables come from the
// host's kernel, whose order may not be this program's. Of the other
// order, ::ffff:0:a.b.c.d (IPv4-translated, for protocol translators)
// prints the same, and is counted too: the safe side.
bool mapped_either_way(const unsigned char* bytes)
{
    for (int i = 0; i < 8; ++i)
        if (bytes[i] != 0)
            return false;
    const bool native = bytes[8] == 0 && bytes[9] == 0 && bytes[10] == 0xff && bytes[11] == 0xff;
    const bool swapped = bytes[8] == 0xff && bytes[9] == 0xff && bytes[10] == 0 && bytes[11] == 0;
    return native || swapped;
}

} // namespace

int parse_udp_row(const char* row, unsigned port, unsigned long own, PortSharers* found)
{
    // sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    char hex[33] = {};
    char port_hex[5] = {};
    char inode_text[21] = {};
    if (std::sscanf(row, "%*s %32[0-9A-Fa-f]:%4[0-9A-Fa-f] %*s %*s %*s %*s %*s %*s %*s %20[0-9]",
                    hex, port_hex, inode_text) != 3)
        return -1;
    errno = 0;
    const unsigned long local_port = std::strtoul(port_hex, nullptr, 16);
    const unsigned long inode = std::strtoul(inode_text, nullptr, 10);
    if (errno != 0)
        return -1;
    unsigned char address[16] = {};
    const std::size_t size = parse_address(hex, address);
    if (size == 0)
        return -1;
    if (local_port != port || inode == own)
        return 0;
    in6_addr ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    if (size == 4 || mapped_either_way(address))
        ++found->ipv4;
    else if (IN6_IS_ADDR_UNSPECIFIED(&ipv6))
        ++found->ipv6_any;
    // Any other IPv6 address takes IPv6 datagrams alone.
    return 0;
}

int parse_udp_table(std::FILE* table, unsigned port, unsigned long own, PortSharers* found)
{
    // A row is at most about 170 bytes; the fields used come in its first 160.
    char row[256];
    bool header = true;
    while (std::fgets(row, sizeof row, table) != nullptr) {
        if (std::strchr(row, '\n') == nullptr) {
            // A row longer than the line: the rest of it is not needed.
            char rest[256];
            while (std::fgets(rest, sizeof rest, table) != nullptr &&
                   std::strchr(rest, '\n') == nullptr) {
            }
        }
        if (!header && parse_udp_row(row, port, own, found) < 0) {
            errno = EBADMSG;
            return -1;
        }
        header = false;
    }
    return std::ferror(table) != 0 ? -1 : 0;
}
