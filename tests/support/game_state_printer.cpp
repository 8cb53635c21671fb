// Prints a GameState as "{difficulty 2, playerHp 30, ...}", in field order.
#include "support/game_state_printer.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace mud {
namespace {

using Field = std::int16_t GameState::*;

constexpr std::array<std::pair<std::string_view, Field>, 15> kFields{{
    {"difficulty", &GameState::difficulty},
    {"playerHp", &GameState::playerHp},
    {"playerMp", &GameState::playerMp},
    {"potions", &GameState::potions},
    {"enemyHp", &GameState::enemyHp},
    {"action", &GameState::action},
    {"enemyKind", &GameState::enemyKind},
    {"menuChoice", &GameState::menuChoice},
    {"inFight", &GameState::inFight},
    {"enemyRoll", &GameState::enemyRoll},
    {"playerRoll", &GameState::playerRoll},
    {"playerDamage", &GameState::playerDamage},
    {"enemyDamage", &GameState::enemyDamage},
    {"defending", &GameState::defending},
    {"quitRequested", &GameState::quitRequested},
}};
// A field added to the record and not here would be compared but not shown.
static_assert(sizeof(GameState) == kFields.size() * sizeof(std::int16_t));

}  // namespace

void PrintTo(const GameState& state, std::ostream* os) {
    const char* separator = "{";
    for (const auto& [name, field] : kFields) {
        *os << separator << name << ' ' << state.*field;
        separator = ", ";
    }
    *os << '}';
}

}  // namespace mud
