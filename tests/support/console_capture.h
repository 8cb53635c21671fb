// Runs game code in process against a typed input text, capturing every line
// it writes: the console's descriptors in a test build.
#pragma once

#include <string>
#include <string_view>

#include "menu/game_state.h"

namespace mud::testing {

// While it lives, standard input reads `input` and standard output is kept.
// Without one, input has ended at once and output goes nowhere.
class ConsoleCapture {
public:
    explicit ConsoleCapture(std::string_view input = {});
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    [[nodiscard]] std::string output() const { return written_; }
    // The input not read yet.
    [[nodiscard]] std::string unread() const;

    // The console's descriptors hand over and take in through these.
    std::string_view take();
    void keep(std::string_view bytes) { written_.append(bytes); }

private:
    std::string typed_;
    std::string_view untaken_;
    std::string written_;
};

// Standard input failed at the last read: bad input, a number out of range, or the end.
bool inputFailed();

// A whole session from a fresh GameState: everything written until the main loop returns.
std::string playSession(std::string_view input);
std::string playSession(std::string_view input, GameState& state);

}  // namespace mud::testing
