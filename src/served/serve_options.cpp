// The served game's options, read word by word.
#include "served/serve_options.h"

#include <charconv>
#include <system_error>

namespace mud::served {
namespace {

constexpr std::string_view kPlainOption = "--plain";
constexpr std::string_view kVitalsOption = "--vitals";
constexpr std::string_view kResumableOption = "--resumable";
constexpr std::string_view kIdleLimitOption = "--idle-limit=";
constexpr std::string_view kRunLimitOption = "--run-limit=";

// string_view's own starts_with and substr check their bounds by throwing,
// which would bring in the C++ library; these need no check.
bool startsWith(std::string_view word, std::string_view prefix) {
    return word.size() >= prefix.size() && std::string_view{word.data(), prefix.size()} == prefix;
}

// What follows `prefix` in a word that starts with it.
std::string_view valueAfter(std::string_view word, std::string_view prefix) {
    return {word.data() + prefix.size(), word.size() - prefix.size()};
}

// Decimal digits alone: no sign, no blank, no unit.
bool parseSeconds(std::string_view text, Milliseconds& limit) {
    Milliseconds seconds = 0;
    const auto* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || text.front() == '-' || error != std::errc{} || stop != end ||
        seconds > kLongestLimit / kSecond) {
        return false;
    }
    limit = seconds * kSecond;
    return true;
}

}  // namespace

bool parseServeOptions(std::span<const char* const> arguments, ServeOptions& options) {
    for (const char* const argument : arguments) {
        const std::string_view word = argument;
        if (word == kPlainOption) {
            options.mode = ConsoleMode::Plain;
        } else if (word == kVitalsOption) {
            options.vitals = true;
        } else if (word == kResumableOption) {
            options.resumable = true;
        } else if (startsWith(word, kIdleLimitOption)) {
            if (!parseSeconds(valueAfter(word, kIdleLimitOption), options.limits.idle)) {
                return false;
            }
        } else if (startsWith(word, kRunLimitOption)) {
            if (!parseSeconds(valueAfter(word, kRunLimitOption), options.limits.run)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return (!options.vitals && !options.resumable) || options.mode == ConsoleMode::Plain;
}

}  // namespace mud::served
