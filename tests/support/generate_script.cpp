// Writes a long scripted game to standard output: exactly the asked number of
// combat turns over many fights, with every action and every enemy, ending
// with the exit choice. The same seed always gives the same script.
//
// The game reseeds from the real clock, so hits, misses and damage differ from
// run to run. The script is built so that none of that changes what the game
// reads next: it tracks the worst case of every random number and never lets
// a roll decide whether a fight ends. The player never dies (health is kept
// above the most the enemy could take), and a fight is won only by an attack
// once fireballs, which never miss, have put the enemy at 0 or below. So every
// run reads the numbers at the same prompts and writes the same lines, only
// some numbers in them differ.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "fight/enemy_turn.h"
#include "fight/fight_setup.h"
#include "fight/player_turn.h"
#include "menu/game_state.h"
#include "menu/main_loop.h"

namespace {

constexpr std::uint64_t kDefaultSeed = 20261222;
// Below the 16-bit ceiling, so healing never meets the saturation rule.
constexpr int kHealthCeiling = 30'000;

// The rows of a table of the rules, numbered from 1 at its prompt.
template <typename Table>
constexpr int rowsOf(const Table& table) {
    return static_cast<int>(table.size());
}
// Numbers past the tables' rows: a level that plays as Normal, a kind that
// names no enemy.
constexpr int kUnlistedDifficulty = rowsOf(mud::kDifficultyPresets) + 1;
constexpr int kUnlistedEnemy = rowsOf(mud::kEnemyProfiles) + 1;

class Script {
public:
    explicit Script(std::uint64_t seed) : random_(seed) {}

    // 0 to count - 1; plain modulo so the script is the same on every library.
    int pick(int count) { return static_cast<int>(random_() % static_cast<std::uint64_t>(count)); }
    // An index into a table of `size` rows, picked as pick() picks.
    std::size_t index(std::size_t size) {
        return static_cast<std::size_t>(pick(static_cast<int>(size)));
    }
    bool chance(int percent) { return pick(100) < percent; }

    void number(int value) {
        if (used_ + kLongestNumber > text_.size()) {
            flush();
        }
        char* const at = text_.data() + used_;
        char* end = std::to_chars(at, at + kLongestNumber, value).ptr;
        // Mostly one number a line, as typed; now and then several on one line
        // or an empty line between, which the game reads the same way.
        const int layout = pick(20);
        *end++ = layout == 0 ? ' ' : '\n';
        if (layout == 1) {
            *end++ = '\n';
        }
        used_ += static_cast<std::size_t>(end - at);
    }

    void flush() {
        std::fwrite(text_.data(), 1, used_, stdout);
        used_ = 0;
    }

private:
    static constexpr std::size_t kLongestNumber = 16;  // sign, digits and two line ends
    std::mt19937_64 random_;
    std::array<char, std::size_t{1} << 16> text_{};
    std::size_t used_ = 0;
};

// What the script knows of one fight: the numbers no roll touches exactly,
// health only as bounds.
struct Fight {
    int playerHpLowest = 0;   // if every strike hits for its most
    int playerHpHighest = 0;  // if every strike misses
    int playerMp = 0;
    int potions = 0;
    int enemyHpLowest = 0;    // if every attack hits for its most
    int enemyHpHighest = 0;   // if every attack misses
    int enemyMostDamage = 0;  // 0 for a number that names no enemy: it never strikes
    int turns = 0;
    // Carried over from fight to fight as the game carries `defending`: set by
    // defend and, in this worst case, used up by the very next strike.
    bool defenceStanding = false;
};

int strikeAtMost(const Fight& fight) {
    return fight.defenceStanding ? fight.enemyMostDamage / 2 : fight.enemyMostDamage;
}

// The enemy's strike after a turn, counted at its worst.
void takeStrike(Fight& fight) {
    if (fight.enemyMostDamage == 0) {
        return;
    }
    fight.playerHpLowest -= strikeAtMost(fight);
    fight.defenceStanding = false;
}

bool survivesStrikeAfterGaining(const Fight& fight, int healing) {
    return fight.playerHpLowest + healing - strikeAtMost(fight) >= 1 &&
           fight.playerHpHighest + healing <= kHealthCeiling;
}

void defend(Script& script, Fight& fight) {
    script.number(mud::kActionDefend);
    fight.playerHpLowest += mud::kDefendHealing;
    fight.playerHpHighest += mud::kDefendHealing;
    fight.playerMp += mud::kDefendMagic;
    fight.defenceStanding = true;
    takeStrike(fight);
}

void fireball(Script& script, Fight& fight) {
    script.number(mud::kActionFireball);
    if (fight.playerMp >= mud::kFireballCost) {
        fight.playerMp -= mud::kFireballCost;
        fight.enemyHpLowest -= mud::kFireballDamage;
        fight.enemyHpHighest -= mud::kFireballDamage;
    }
}

// Turns that the finish takes: fireballs (defending for the magic they need)
// until even an enemy never hit is at 0 or below, then the winning attack.
// Defending is always safe: it heals at least what the halved strike can take.
int finishingTurns(Fight fight) {
    int turns = 1;
    while (fight.enemyHpHighest > 0) {
        if (fight.playerMp >= mud::kFireballCost) {
            fight.playerMp -= mud::kFireballCost;
            fight.enemyHpHighest -= mud::kFireballDamage;
        } else {
            fight.playerMp += mud::kDefendMagic;
        }
        ++turns;
    }
    return turns;
}

void finish(Script& script, Fight& fight) {
    while (fight.enemyHpHighest > 0) {
        if (fight.playerMp >= mud::kFireballCost) {
            fireball(script, fight);
        } else {
            defend(script, fight);
        }
    }
    script.number(mud::kActionAttack);  // wins, hit or miss
}

// One turn in the middle of a fight, never one that could end it; false when
// the choice drawn could, and nothing was written.
bool tryMiddleTurn(Script& script, Fight& fight) {
    const int choice = script.pick(100);
    if (choice < 30) {
        const bool enemySurvivesAnyHit = fight.enemyHpLowest - mud::kPlayerDamage.highest >= 1;
        if (enemySurvivesAnyHit && survivesStrikeAfterGaining(fight, 0)) {
            script.number(mud::kActionAttack);
            fight.enemyHpLowest -= mud::kPlayerDamage.highest;
            takeStrike(fight);
            return true;
        }
    } else if (choice < 40) {
        if (fight.potions == 0) {
            script.number(mud::kActionPotion);  // "You have no potions left!", no strike
            return true;
        }
        if (survivesStrikeAfterGaining(fight, mud::kPotionHealing)) {
            script.number(mud::kActionPotion);
            --fight.potions;
            fight.playerHpLowest += mud::kPotionHealing;
            fight.playerHpHighest += mud::kPotionHealing;
            takeStrike(fight);
            return true;
        }
    } else if (choice < 47) {
        script.number(mud::kActionStatus);
        return true;
    } else if (choice < 54) {
        fireball(script, fight);  // cast or refused, the enemy loses its turn
        return true;
    } else if (choice < 66) {
        if (fight.playerMp < mud::kHealingSpellCost) {
            script.number(mud::kActionHealingSpell);  // refused, no strike
            return true;
        }
        if (survivesStrikeAfterGaining(fight, mud::kHealingSpellHealing)) {
            script.number(mud::kActionHealingSpell);
            fight.playerMp -= mud::kHealingSpellCost;
            fight.playerHpLowest += mud::kHealingSpellHealing;
            fight.playerHpHighest += mud::kHealingSpellHealing;
            takeStrike(fight);
            return true;
        }
    } else if (choice < 73) {
        // No choice: a second, unprompted number follows, and only 9 lets the enemy strike.
        constexpr std::array<int, 4> kNoChoices{7, 8, -2, 12};
        script.number(kNoChoices[script.index(kNoChoices.size())]);
        if (script.chance(50) && survivesStrikeAfterGaining(fight, 0)) {
            script.number(mud::kActionEnemyTurn);
            takeStrike(fight);
        } else {
            script.number(mud::kActionStatus);  // read as the second number: nothing happens
        }
        return true;
    } else {
        defend(script, fight);
        return true;
    }
    return false;
}

void playMiddleTurn(Script& script, Fight& fight) {
    while (!tryMiddleTurn(script, fight)) {
    }
}

// Main-menu choices that start no fight, now and then between fights.
void visitMainMenu(Script& script) {
    constexpr std::array<int, 5> kOtherChoices{mud::kMenuStatus, mud::kMenuExplanation, 4, 17, -1};
    while (script.chance(15)) {
        script.number(kOtherChoices[script.index(kOtherChoices.size())]);
    }
}

Fight setUpFight(Script& script, bool defenceStanding) {
    script.number(mud::kMenuBeginCombat);
    // Every level of the table, and now and then a number past it, which
    // plays as Normal.
    const int difficulty =
        script.chance(5) ? kUnlistedDifficulty : 1 + script.pick(rowsOf(mud::kDifficultyPresets));
    script.number(difficulty);
    const bool listed =
        difficulty >= 1 && difficulty <= static_cast<int>(mud::kDifficultyPresets.size());
    const auto& preset =
        mud::kDifficultyPresets[static_cast<std::size_t>(listed ? difficulty - 1 : 1)];
    // Every enemy of the table, and now and then a number that names none.
    const int enemyKind = script.chance(4) ? (script.chance(50) ? 0 : kUnlistedEnemy)
                                           : 1 + script.pick(rowsOf(mud::kEnemyProfiles));
    script.number(enemyKind);

    Fight fight;
    fight.defenceStanding = defenceStanding;
    fight.playerHpLowest = fight.playerHpHighest = preset.playerHp;
    fight.playerMp = preset.playerMp;
    fight.potions = preset.potions;
    fight.enemyHpLowest = fight.enemyHpHighest = preset.enemyHp;
    if (enemyKind >= 1 && enemyKind <= static_cast<int>(mud::kEnemyProfiles.size())) {
        const auto row = static_cast<std::size_t>(enemyKind - 1);
        fight.enemyHpLowest += mud::kEnemyHpAdjustments[row];
        fight.enemyHpHighest += mud::kEnemyHpAdjustments[row];
        fight.enemyMostDamage = mud::kEnemyProfiles[row].damageRoll.highest;
    }
    return fight;
}

// Writes exactly `turns` combat turns, then the exit choice.
void writeScript(Script& script, long turns) {
    long turnsLeft = turns;
    bool defenceStanding = false;
    while (turnsLeft > 0) {
        visitMainMenu(script);
        Fight fight = setUpFight(script, defenceStanding);
        const int plannedTurns = 8 + script.pick(40);
        const bool leaves = script.chance(25);
        for (;;) {
            if (turnsLeft == 1 || (fight.turns >= plannedTurns && leaves)) {
                script.number(mud::kActionLeaveFight);
                --turnsLeft;
                break;
            }
            if (fight.turns >= plannedTurns) {
                const int finishing = finishingTurns(fight);
                if (finishing <= turnsLeft) {
                    finish(script, fight);
                    turnsLeft -= finishing;
                    break;
                }
            }
            playMiddleTurn(script, fight);
            ++fight.turns;
            --turnsLeft;
        }
        defenceStanding = fight.defenceStanding;
    }
    visitMainMenu(script);
    script.number(mud::kMenuExit);
    script.flush();
}

long parseCount(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
        return 0;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const long turns = argc >= 2 ? parseCount(argv[1]) : 0;
    const long seed = argc >= 3 ? parseCount(argv[2]) : static_cast<long>(kDefaultSeed);
    if (turns == 0 || seed == 0 || argc > 3) {
        std::fputs("usage: mud_battle_bench_script TURNS [SEED]\n", stderr);
        return 2;
    }
    Script script(static_cast<std::uint64_t>(seed));
    writeScript(script, turns);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
