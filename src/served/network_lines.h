// How the game's lines leave on a telnet connection: each line end as CR LF,
// as the network virtual terminal ends a line, and a byte 255 doubled, so that
// it is never read as a command (the game writes none). Nothing else changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mud::served {

// No byte grows to more than two on the wire.
inline constexpr std::size_t kWireBytesPerByte = 2;

// Writes `text` as it goes on the wire into `wire`, which has room for
// kWireBytesPerByte times its size, and returns how many bytes that is.
std::size_t toNetworkText(std::string_view text, std::span<std::uint8_t> wire);

}  // namespace mud::served
