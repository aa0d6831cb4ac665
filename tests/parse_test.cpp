// The readers of outside text, fed real text: rows of the kernel's UDP
// tables as /proc/net/udp and udp6 print them, and the service manager's
// variables. A fuzzer feeds them the rest (fuzz_parse.cpp).
#include "../src/parse.h"
#include "logger_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvi_test {

// Outside the unnamed namespace, so that GoogleTest finds operator<< for them.
struct RowCase {
    const char* name;
    std::string row;
    int result;   // of parse_udp_row: 0, or -1 for no row at all
    int ipv4;     // sockets it counts as able to take IPv4 text
    int ipv6_any; // IPv6 sockets on [::] it counts
};

struct TableCase {
    const char* name;
    std::string table;
    int result; // of parse_udp_table
    int error;  // errno, when it fails
    int ipv4;
    int ipv6_any;
};

struct CountCase {
    const char* name;
    const char* text; // nullptr: the variable is not set
    long value;
};

struct NoticeNameCase {
    const char* name;
    std::string value;
    std::size_t length; // of the address parse_notify_socket makes; 0 for none
};

namespace {

constexpr unsigned PORT = 17825;
constexpr unsigned long OWN = 51900; // the logger's own socket, in these rows

// The headers and rows below were read from /proc/net/udp and udp6 of an
// x86-64 kernel (6.18, little-endian), sockets bound as each name says, the
// port 17825 (45A1) but where named otherwise.
const std::string UDP_HEADER = "   sl  local_address rem_address   st tx_queue rx_queue tr "
                               "tm->when retrnsmt   uid  timeout inode ref pointer drops      "
                               "      \n";
const std::string UDP6_HEADER =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
const std::string IPV4_ANY = "12084: 00000000:45A1 00000000:0000 07 00000000:00000000 "
                             "00:00000000 00000000     0        0 51900 2 00000000664e8a0d 0    "
                             "     \n";
// Another program's, bound beside it with SO_REUSEADDR.
const std::string IPV4_ANY_BESIDE = "12084: 00000000:45A1 00000000:0000 07 00000000:00000000 "
                                    "00:00000000 00000000     0        0 51907 2 "
                                    "00000000d2c1e3a0 0         \n";
const std::string IPV4_LOOPBACK = "12084: 0100007F:45A1 00000000:0000 07 00000000:00000000 "
                                  "00:00000000 00000000     0        0 51901 2 00000000fda982a5 0 "
                                  "        \n";
const std::string IPV4_OTHER_PORT = "15996: 00000000:14E9 00000000:0000 07 00000000:00000000 "
                                    "00:00000000 00000000     0        0 51906 2 "
                                    "000000005e534a96 0         \n";
const std::string IPV6_ANY = "12084: 00000000000000000000000000000000:45A1 "
                             "00000000000000000000000000000000:0000 07 00000000:00000000 "
                             "00:00000000 00000000     0        0 51902 2 00000000caa66dcb 0\n";
const std::string IPV6_LOOPBACK_LE = "12084: 00000000000000000000000001000000:45A1 "
                                     "00000000000000000000000000000000:0000 07 00000000:00000000 "
                                     "00:00000000 00000000     0        0 51903 2 "
                                     "000000008c08dc08 0\n";
const std::string MAPPED_LOOPBACK_LE = "12084: 0000000000000000FFFF00000100007F:45A1 "
                                       "00000000000000000000000000000000:0000 07 "
                                       "00000000:00000000 00:00000000 00000000     0        0 "
                                       "51904 2 00000000fd3b2ed5 0\n";
const std::string MAPPED_ANY_LE =
    "12084: 0000000000000000FFFF000000000000:45A1 "
    "00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000     0        0 51905 2 00000000b6146301 0\n";

// The same sockets as a big-endian kernel prints them: each 32-bit word of
// the address as a number of that byte order. The addresses of the first
// two are those Debian 12's s390x kernel printed (tests/system/kernel-suite).
const std::string IPV6_LOOPBACK_BE = "12084: 00000000000000000000000000000001:45A1 "
                                     "00000000000000000000000000000000:0000 07 00000000:00000000 "
                                     "00:00000000 00000000     0        0 51903 2 "
                                     "000000008c08dc08 0\n";
const std::string MAPPED_LOOPBACK_BE = "12084: 00000000000000000000FFFF7F000001:45A1 "
                                       "00000000000000000000000000000000:0000 07 "
                                       "00000000:00000000 00:00000000 00000000     0        0 "
                                       "51904 2 00000000fd3b2ed5 0\n";
const std::string MAPPED_ANY_BE =
    "12084: 00000000000000000000FFFF00000000:45A1 "
    "00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000     0        0 51905 2 00000000b6146301 0\n";

// A row of udp6 for `address` on `port`, as the kernel of this machine
// prints it: each 32-bit word of the address, as it lies in memory, printed
// as a number of this machine's byte order.
std::string udp6_row(const char* address, unsigned port, unsigned long inode)
{
    unsigned char bytes[16] = {};
    inet_pton(AF_INET6, address, bytes);
    char hex[33] = {};
    for (int word = 0; word < 4; ++word) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + 4 * word, 4);
        std::snprintf(hex + 8 * word, 9, "%08X", value);
    }
    char row[256];
    std::snprintf(row, sizeof row,
                  "12084: %s:%04X 00000000000000000000000000000000:0000 07 00000000:00000000 "
                  "00:00000000 00000000     0        0 %lu 2 0000000000000000 0\n",
                  hex, port, inode);
    return row;
}

// An IPv4-mapped address is told apart in either byte order, as a kernel of
// either prints it: under qemu-user, the host's kernel prints the tables.
const RowCase ROW_CASES[] = {
    {"Ipv4AnyAddress", IPV4_ANY_BESIDE, 0, 1, 0},
    {"Ipv4Loopback", IPV4_LOOPBACK, 0, 1, 0},
    {"Ipv4ItsOwnSocket", IPV4_ANY, 0, 0, 0},
    {"Ipv4OtherPort", IPV4_OTHER_PORT, 0, 0, 0},
    {"Ipv6AnyAddress", IPV6_ANY, 0, 0, 1},
    {"Ipv6Loopback", udp6_row("::1", PORT, 3), 0, 0, 0},
    {"Ipv6LinkLocal", udp6_row("fe80::1", PORT, 3), 0, 0, 0},
    {"Ipv6OtherPort", udp6_row("::", PORT + 1, 3), 0, 0, 0},
    // IPv4-translated (::ffff:0:0/96) prints as a mapped address of the
    // other byte order does: counted, on the safe side.
    {"Ipv6TranslatedLikeMapped", udp6_row("::ffff:0:7f00:1", PORT, 3), 0, 1, 0},
    {"Ipv6NearlyMapped", udp6_row("::fffe:7f00:1", PORT, 3), 0, 0, 0},
    {"MappedAnyAddress", udp6_row("::ffff:0.0.0.0", PORT, 3), 0, 1, 0},
    {"MappedLoopback", udp6_row("::ffff:127.0.0.1", PORT, 3), 0, 1, 0},
    {"Ipv6LoopbackLittleEndian", IPV6_LOOPBACK_LE, 0, 0, 0},
    {"Ipv6LoopbackBigEndian", IPV6_LOOPBACK_BE, 0, 0, 0},
    {"MappedLoopbackLittleEndian", MAPPED_LOOPBACK_LE, 0, 1, 0},
    {"MappedLoopbackBigEndian", MAPPED_LOOPBACK_BE, 0, 1, 0},
    {"MappedAnyLittleEndian", MAPPED_ANY_LE, 0, 1, 0},
    {"MappedAnyBigEndian", MAPPED_ANY_BE, 0, 1, 0},
    {"LowerCaseHex", "1: 0100007f:45a1 00000000:0000 07 0:0 0:0 0 0 0 7 2 0 0\n", 0, 1, 0},
    {"ShortRow", "12084: 00000000:45A1 00000000:0000 07\n", -1, 0, 0},
    {"AddressOfSixBytes", "1: 000000000000:45A1 00000000:0000 07 0:0 0:0 0 0 0 7 2 0 0\n", -1, 0,
     0},
    {"AddressNotHex", "1: 0000000G:45A1 00000000:0000 07 0:0 0:0 0 0 0 7 2 0 0\n", -1, 0, 0},
    {"InodeTooLarge",
     "1: 0100007F:45A1 00000000:0000 07 0:0 0:0 0 0 0 99999999999999999999 2 0 0\n", -1, 0, 0},
    {"Header", UDP_HEADER, -1, 0, 0},
    {"Empty", "", -1, 0, 0},
};

class ParseTest : public ::testing::Test {};
class UdpRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(UdpRow, CountsTheSocketsThatCanTakeIpv4Text)
{
    const RowCase& c = GetParam();
    PortSharers found;
    EXPECT_EQ(c.result, parse_udp_row(c.row.c_str(), PORT, OWN, &found)) << c.row;
    EXPECT_EQ(c.ipv4, found.ipv4) << "IPv4 sockets in " << c.row;
    EXPECT_EQ(c.ipv6_any, found.ipv6_any) << "IPv6 sockets on [::] in " << c.row;
}

INSTANTIATE_TEST_SUITE_P(ParseTest, UdpRow, ::testing::ValuesIn(ROW_CASES), CaseName());

// A row longer than any the kernel prints: the reader's line takes its start.
const std::string LONG_ROW =
    IPV4_LOOPBACK.substr(0, IPV4_LOOPBACK.size() - 1) + std::string(1000, ' ') + "tail\n";

const TableCase TABLE_CASES[] = {
    {"Empty", "", 0, 0, 0, 0},
    {"HeaderAlone", UDP_HEADER, 0, 0, 0, 0},
    {"ItsOwnSocketAlone", UDP_HEADER + IPV4_ANY + IPV4_OTHER_PORT, 0, 0, 0, 0},
    {"Udp", UDP_HEADER + IPV4_LOOPBACK + IPV4_ANY + IPV4_OTHER_PORT, 0, 0, 1, 0},
    {"Udp6", UDP6_HEADER + MAPPED_ANY_LE + MAPPED_LOOPBACK_LE + IPV6_LOOPBACK_LE + IPV6_ANY, 0, 0,
     2, 1},
    {"RowLongerThanTheLine", UDP_HEADER + LONG_ROW + IPV4_LOOPBACK, 0, 0, 2, 0},
    {"LastRowWithoutNewline", UDP_HEADER + IPV4_LOOPBACK.substr(0, IPV4_LOOPBACK.size() - 1), 0, 0,
     1, 0},
    {"ShortRow", UDP_HEADER + IPV4_LOOPBACK + "12084: 00000000:45A1\n", -1, EBADMSG, 1, 0},
    {"EmptyRow", UDP_HEADER + "\n" + IPV4_LOOPBACK, -1, EBADMSG, 0, 0},
};

class UdpTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(UdpTable, CountsEveryRowButTheHeader)
{
    const TableCase& c = GetParam();
    std::string text = c.table;
    std::FILE* table =
        c.table.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(nullptr, table) << std::strerror(errno);
    PortSharers found;
    errno = 0;
    EXPECT_EQ(c.result, parse_udp_table(table, PORT, OWN, &found));
    if (c.result < 0) {
        EXPECT_EQ(c.error, errno) << std::strerror(errno);
    }
    EXPECT_EQ(c.ipv4, found.ipv4) << "IPv4 sockets";
    EXPECT_EQ(c.ipv6_any, found.ipv6_any) << "IPv6 sockets on [::]";
    std::fclose(table);
}

INSTANTIATE_TEST_SUITE_P(ParseTest, UdpTable, ::testing::ValuesIn(TABLE_CASES), CaseName());

// A table that fails in the middle of its reading is not taken for one that
// ended: a folder can be opened, but not read.
TEST_F(ParseTest, ReadErrorIsNoEndOfTable)
{
    std::FILE* folder = std::fopen("/", "r");
    ASSERT_NE(nullptr, folder) << std::strerror(errno);
    PortSharers found;
    errno = 0;
    EXPECT_EQ(-1, parse_udp_table(folder, PORT, OWN, &found));
    EXPECT_EQ(EISDIR, errno) << std::strerror(errno);
    std::fclose(folder);
}

// This machine's own tables are read whole, whatever they hold.
TEST_F(ParseTest, ReadsThisMachinesTables)
{
    for (const char* path : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::FILE* table = std::fopen(path, "r");
        if (table == nullptr && errno == ENOENT)
            continue; // no IPv6
        ASSERT_NE(nullptr, table) << path << ": " << std::strerror(errno);
        PortSharers found;
        EXPECT_EQ(0, parse_udp_table(table, PORT, OWN, &found))
            << path << ": " << std::strerror(errno);
        std::fclose(table);
    }
}

const CountCase COUNT_CASES[] = {
    {"One", "1", 1},
    {"Zero", "0", 0},
    {"ProcessId", "4194304", 4194304},
    {"NineDigits", "999999999", 999999999},
    {"TenDigits", "1000000000", -1},
    // 2^64 + 1: a count that wraps to 1 would take descriptor 3.
    {"Wraps", "18446744073709551617", -1},
    {"Empty", "", -1},
    {"Unset", nullptr, -1},
    {"Word", "one", -1},
    {"Sign", "+1", -1},
    {"Negative", "-1", -1},
    {"LeadingSpace", " 1", -1},
    {"TrailingNewline", "1\n", -1},
};

class Count : public ::testing::TestWithParam<CountCase> {};

TEST_P(Count, IsAllDigitsOrNothing)
{
    EXPECT_EQ(GetParam().value, parse_count(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(ParseTest, Count, ::testing::ValuesIn(COUNT_CASES), CaseName());

constexpr std::size_t PATH_ROOM = sizeof(sockaddr_un::sun_path);
constexpr std::size_t HEAD = offsetof(sockaddr_un, sun_path);

const NoticeNameCase NOTICE_NAME_CASES[] = {
    {"Path", "/run/systemd/notify", HEAD + 19},
    {"AbstractName", "@/org/freedesktop/systemd1/notify/1", HEAD + 35},
    {"PathOfTheLargestSize", "/" + std::string(PATH_ROOM - 1, 'x'), HEAD + PATH_ROOM},
    {"AbstractNameOfTheLargestSize", "@" + std::string(PATH_ROOM - 1, 'x'), HEAD + PATH_ROOM},
    {"PathOneByteTooLong", "/" + std::string(PATH_ROOM, 'x'), 0},
    {"AtAlone", "@", 0},
    {"SlashAlone", "/", 0},
    {"Empty", "", 0},
    {"RelativePath", "run/notify", 0},
};

class NoticeName : public ::testing::TestWithParam<NoticeNameCase> {};

TEST_P(NoticeName, GivesTheAddressOfTheSocketItNames)
{
    const NoticeNameCase& c = GetParam();
    sockaddr_un addr{};
    const socklen_t length = parse_notify_socket(c.value.c_str(), &addr);
    EXPECT_EQ(c.length, length);
    if (length == 0)
        return;
    EXPECT_EQ(AF_UNIX, addr.sun_family);
    const std::string path(addr.sun_path, length - HEAD);
    const std::string expected =
        c.value[0] == '@' ? std::string(1, '\0') + c.value.substr(1) : c.value;
    EXPECT_EQ(expected, path);
}

INSTANTIATE_TEST_SUITE_P(ParseTest, NoticeName, ::testing::ValuesIn(NOTICE_NAME_CASES), CaseName());

TEST_F(ParseTest, NotifySocketUnset)
{
    sockaddr_un addr{};
    EXPECT_EQ(0u, parse_notify_socket(nullptr, &addr));
}

} // namespace
} // namespace korvi_test
