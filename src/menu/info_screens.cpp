// The status and explanation screens.
#include "menu/info_screens.h"

#include "console/console.h"

namespace mud {

// Both screens write fixed text in table order and read no input; only the status looks at the
// game state, and neither changes it.
void showStartingStatus(const GameState& state) {
    sayValueLine(kStartingHpLabel, state.playerHp);
    sayValueLine(kStartingMpLabel, state.playerMp);
    sayValueLine(kStartingPotionsLabel, state.potions);
    for (const auto line : kSituationLines) {
        sayLine(line);
    }
}

void showExplanation() {
    for (const auto line : kExplanationLines) {
        // The table's last entry is empty too, so the screen ends on a blank.
        if (line.empty()) {
            sayBlank();
        } else {
            sayLine(line);
        }
    }
}

}  // namespace mud
