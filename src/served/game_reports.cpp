// The messages beside the game's text, put together in fixed buffers.
#include "served/game_reports.h"

#include <algorithm>
#include <charconv>

namespace mud::served {
namespace {

// Appends to a message; what does not fit is left out (none comes near).
struct ReportBuilder {
    // A reference, so the text goes straight into the caller's report, which must outlive the
    // builder. Adding starts at the report's current size.
    Report& report;

    void add(std::string_view text) {
        // The size never passes the capacity, so this subtraction cannot wrap. With 90 of 96 bytes
        // used, a text of 10 gives its first 6, and later ones add nothing.
        const std::size_t taken = std::min(text.size(), report.text.size() - report.size);
        std::copy_n(text.begin(), taken,
                    report.text.begin() + static_cast<std::ptrdiff_t>(report.size));
        report.size += taken;
    }
    void addNumber(std::int16_t value) {
        // The longest value, -32768, takes six characters, so to_chars cannot run out of room and
        // its error code needs no look.
        std::array<char, 8> digits{};
        const auto* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
        add({digits.data(), static_cast<std::size_t>(end - digits.data())});
    }
    // A field of the JSON object: its name quoted, then a number.
    void addField(std::string_view name, std::int16_t value) {
        add("\"");
        add(name);
        add("\":");
        addNumber(value);
    }
    // A field named from a table by its 1-based number, or the number itself
    // for one outside it. The names need no escaping.
    template <std::size_t Count>
    void addNamed(std::string_view name, std::int16_t value,
                  const std::array<std::string_view, Count>& names) {
        // Tested before the cast below, which would turn 0 or a negative number into a huge index.
        // With five names, 5 gives the last one and 6 goes out as a bare number.
        if (value < 1 || value > static_cast<int>(Count)) {
            addField(name, value);
            return;
        }
        add("\"");
        add(name);
        add("\":\"");
        add(names[static_cast<std::size_t>(value - 1)]);
        add("\"");
    }
};

void addVitals(const GameState& game, Report& report) {
    ReportBuilder message{report};
    message.add(kVitalsPackage);
    message.add(" {");
    // Empty for the first field and a comma from then on, so the object has no leading or trailing
    // comma.
    std::string_view separator;
    for (const VitalsField& field : kVitalsFields) {
        message.add(separator);
        message.addField(field.name, field.value(game));
        separator = ",";
    }
    message.add("}");
}

void addFight(const GameState& game, Report& report) {
    ReportBuilder message{report};
    message.add(kFightPackage);
    if (game.inFight != 1) {
        message.add(" {}");
        return;
    }
    message.add(" {");
    // Difficulty 2 and enemy 2 give {"difficulty":"normal","enemy":"goblin"}.
    message.addNamed("difficulty", game.difficulty, kDifficultyNames);
    message.add(",");
    message.addNamed("enemy", game.enemyKind, kEnemyNames);
    message.add("}");
}

}  // namespace

VitalsScale vitalsScale(const GameState& game) {
    // The difficulty field holds the last one chosen, and before the first
    // the Normal level that the game's starting numbers are.
    const DifficultyPreset& start = presetFor(game.difficulty);
    return {start.playerHp, start.playerMp};
}

DueReports takeDueReports(const GameState& game, ReportedGame& told) {
    DueReports due;
    const bool inFight = game.inFight == 1;
    // Worked out before told.inFight is overwritten below; afterwards the two would be equal and
    // the vitals forced by a new fight would be lost.
    const bool fightBegins = inFight && !told.inFight;
    if (inFight != told.inFight) {
        addFight(game, due.reports[due.count++]);
        told.inFight = inFight;
    }
    const bool changed = std::ranges::any_of(kVitalsFields, [&](const VitalsField& field) {
        return field.value(game) != told.*field.told;
    });
    // A fresh record holds zeros, which real numbers may equal, so the first look needs its own
    // flag.
    if (!told.vitalsTold || changed || fightBegins) {
        addVitals(game, due.reports[due.count++]);
        told.vitalsTold = true;
        // The message carries every field, so all are stored, not just the one that differed.
        for (const VitalsField& field : kVitalsFields) {
            told.*field.told = field.value(game);
        }
    }
    return due;
}

Report vitalsPrompt(const GameState& game) {
    Report prompt;
    ReportBuilder text{prompt};
    for (const VitalsField& field : kVitalsFields) {
        if (!field.promptLabel.empty()) {
            text.add(field.promptLabel);
            text.addNumber(field.value(game));
        }
    }
    text.add(kPromptEnd);
    return prompt;
}

std::size_t toPlainFrame(std::string_view report,
                         std::span<std::uint8_t, kFramedReportCapacity> out) {
    // Capped at 96, the frame takes at most 98 bytes of `out`.
    const std::size_t size = std::min(report.size(), kReportCapacity);
    out[0] = kRecordSeparator;
    std::copy_n(report.begin(), size, out.begin() + 1);
    out[size + 1] = '\n';
    return size + 2;
}

std::size_t toTelnetFrame(std::string_view report,
                          std::span<std::uint8_t, kFramedReportCapacity> out) {
    std::size_t size = 0;
    for (const std::uint8_t byte : std::array<std::uint8_t, 3>{kIac, kSb, kGmcpOption}) {
        out[size++] = byte;
    }
    for (const char c : std::string_view{report.data(), std::min(report.size(), kReportCapacity)}) {
        // Plain char may be signed, and a byte of 255 would then compare as -1 and miss the
        // doubling.
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte == kIac) {
            // At worst all 96 bytes double to 192; with three before and two after, that is
            // exactly kFramedReportCapacity, 197.
            out[size++] = kIac;
        }
        out[size++] = byte;
    }
    out[size++] = kIac;
    out[size++] = kSe;
    return size;
}

}  // namespace mud::served
