// libFuzzer target: every reader of outside text (src/parse.h) gets each
// input whole, and what each gives back must stay within its contract. A
// crash or a broken contract found here becomes a row of parse_test.cpp.
//
//   cmake --workflow --preset fuzz     builds it with clang and runs it for a minute
#include "../src/parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c_text = text.c_str(); // up to its first NUL, as a variable or a row holds it

    const long count = parse_count(c_text);
    if (count < -1 || count > 999'999'999)
        __builtin_trap();

    sockaddr_un addr{};
    const socklen_t length = parse_notify_socket(c_text, &addr);
    if (length != 0 && (length <= offsetof(sockaddr_un, sun_path) + 1 || length > sizeof addr))
        __builtin_trap();

    PortSharers row;
    const int parsed = parse_udp_row(c_text, 17825, 1, &row);
    if ((parsed != 0 && parsed != -1) || row.ipv4 + row.ipv6_any > 1)
        __builtin_trap();

    // The whole input as a table, NUL bytes and all.
    std::string copy = text;
    std::FILE* table = size > 0 ? fmemopen(copy.data(), copy.size(), "r") : nullptr;
    if (table != nullptr) {
        PortSharers found;
        const int read = parse_udp_table(table, 17825, 1, &found);
        if ((read != 0 && read != -1) || found.ipv4 < 0 || found.ipv6_any < 0)
            __builtin_trap();
        std::fclose(table);
    }
    return 0;
}
