// The served game's entry point: the game itself, its console on the player's
// connection, which socket activation (or websocketd) passes as standard
// input and output. Options: --plain, --vitals, --resumable,
// --idle-limit=SECONDS, --run-limit=SECONDS.
#include <unistd.h>

#include <span>

#include "served/serve_options.h"
#include "served/served_game.h"

int main(int argc, char** argv) {
    mud::served::ServeOptions options;
    const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
    if (!mud::served::parseServeOptions(arguments, options)) {
        constexpr std::string_view kUsage = mud::served::kUsage;
        // Should even standard error fail, there is no one left to tell.
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, kUsage.data(), kUsage.size());
        return 2;
    }
    mud::served::playServedGame(options);
    return 0;
}
