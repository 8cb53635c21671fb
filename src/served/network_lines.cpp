// The game's text as it goes on a telnet connection.
#include "served/network_lines.h"

#include "served/telnet_commands.h"

namespace mud::served {

std::size_t toNetworkText(std::string_view text, std::span<std::uint8_t> wire) {
    std::size_t size = 0;
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte == '\n') {
            wire[size++] = kCarriageReturn;
        } else if (byte == kIac) {
            wire[size++] = kIac;
        }
        wire[size++] = byte;
    }
    return size;
}

}  // namespace mud::served
