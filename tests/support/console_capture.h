// Runs game code in process against a typed input text, capturing every line
// it writes.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "menu/game_state.h"

namespace mud::testing {

// While it lives, standard input reads `input` and standard output is kept.
class ConsoleCapture {
public:
    explicit ConsoleCapture(std::string_view input = {});
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    [[nodiscard]] std::string output() const { return written_.str(); }
    // The input not read yet.
    std::string unread();

private:
    std::stringbuf typed_;
    std::stringbuf written_;
    std::streambuf* savedIn_;
    std::streambuf* savedOut_;
};

// A whole session from a fresh GameState: everything written until the main loop returns.
std::string playSession(std::string_view input);
std::string playSession(std::string_view input, GameState& state);

}  // namespace mud::testing
