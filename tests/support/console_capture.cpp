#include "support/console_capture.h"

#include "menu/main_loop.h"

namespace mud::testing {

ConsoleCapture::ConsoleCapture(std::string_view input)
    : typed_(std::string(input), std::ios_base::in),
      savedIn_(std::cin.rdbuf(&typed_)),
      savedOut_(std::cout.rdbuf(&written_)) {}

ConsoleCapture::~ConsoleCapture() {
    std::cin.rdbuf(savedIn_);
    std::cout.rdbuf(savedOut_);
}

std::string ConsoleCapture::unread() {
    std::string rest;
    for (int c = typed_.sbumpc(); c != std::char_traits<char>::eof(); c = typed_.sbumpc()) {
        rest.push_back(static_cast<char>(c));
    }
    return rest;
}

std::string playSession(std::string_view input) {
    GameState state;
    return playSession(input, state);
}

std::string playSession(std::string_view input, GameState& state) {
    const ConsoleCapture console(input);
    runMainLoop(state);
    return console.output();
}

}  // namespace mud::testing
