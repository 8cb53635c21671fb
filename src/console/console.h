// Every line the game writes and every number it reads: whole lines to standard
// output, each flushed at its end, and integers from standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mud {

// Each line is put together whole in a buffer of this size and handed to
// standard output in one piece (console/descriptors.h): longer than any line
// the game writes, so that each one leaves in one write; a longer text would
// go out in pieces of this size. Descriptors that keep a line whole rely on it.
inline constexpr std::size_t kLineCapacity = 256;

void sayLine(std::string_view text);
void sayBlank();
// The label and the suffix carry their own blanks; nothing is added around the number.
void sayValueLine(std::string_view label, std::int16_t value, std::string_view suffix = {});

// Reads one integer into `field`. Input that is not a number in range still
// leaves a 16-bit value there; callers act on whatever the field holds:
//   a number in range         -> stored
//   above 32767 / below -32768 -> 32767 / -32768, input failed
//   a character that cannot begin a number -> 0, input failed
//   end of input before a number -> field unchanged, input ended
// After a failure, the next read first discards the rest of that input line.
// Once input has ended, every read stores 0 at once, so the game's menus wind
// down to the farewell and never wait on, or loop over, input that is gone.
void readNumber(std::int16_t& field);

}  // namespace mud
