// The console's descriptors in a test build: the input text of the capture
// that lives, and its output kept in memory.
#include "support/console_capture.h"

#include <algorithm>
#include <cstddef>

#include "console/console_state.h"
#include "console/descriptors.h"
#include "menu/main_loop.h"

namespace mud::testing {
namespace {

// Input is handed over a few bytes at a time, so that numbers, signs and line
// ends fall across the pieces as they fall across the blocks a real read gives.
constexpr std::size_t kPieceSize = 3;

ConsoleCapture* active = nullptr;

}  // namespace

ConsoleCapture::ConsoleCapture(std::string_view input) : typed_(input), untaken_(typed_) {
    restartConsole();
    active = this;
}

ConsoleCapture::~ConsoleCapture() {
    active = nullptr;
    restartConsole();
}

std::string ConsoleCapture::unread() const {
    return std::string(bufferedInput()) + std::string(untaken_);
}

std::string_view ConsoleCapture::take() {
    const std::string_view piece = untaken_.substr(0, std::min(untaken_.size(), kPieceSize));
    untaken_.remove_prefix(piece.size());
    return piece;
}

bool inputFailed() {
    return inputState() == InputState::BadInputToDiscard || inputState() == InputState::Ended;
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

namespace mud {

std::string_view readInput() {
    return testing::active != nullptr ? testing::active->take() : std::string_view{};
}

void writeOutput(std::string_view bytes) {
    if (testing::active != nullptr) {
        testing::active->keep(bytes);
    }
}

}  // namespace mud
