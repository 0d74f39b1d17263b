// The lines of the record of work in flight (journal.h tells what each
// kind means) as values, and their text: each line "CRC KIND FIELDS...",
// CRC the CRC-32 of what follows the blank behind it, in eight hex digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "msgbase/msgbase.h"

// "board BOARD FOLDER": the configuration the record belongs to.
struct BoardLine {
    std::int64_t board = 0;
    std::string folder;
};
// "toss-open IDX TOIDX HDR TXT INFO": the base before a batch of the toss.
struct TossOpen {
    BaseImage before;
};
// "toss INDEX SIZE CRC HEADER NAME": a stored message being added.
struct TossLine {
    std::int64_t index = 0;
    std::int64_t size = 0;
    std::uint32_t crc = 0;
    MsgHdrBytes header{};
    std::string name;
};
// "toss-done COUNT": the first COUNT messages of the batch are in the base.
struct TossDone {
    std::int64_t count = 0;
};
// "export INDEX SLOT BOUNCED HEADER NUMBER SIZE CRC": a board message
// written as a temporary stored message.
struct ExportLine {
    std::int16_t index = 0;
    int slot = 0;
    bool bounced = false;
    MsgHdrBytes header{};
    std::int16_t number = 0;
    std::int64_t size = 0;
    std::uint32_t crc = 0;
};
// A line that is none of these: its CRC fails (crcFails), or its fields are
// not those of its kind, each in its range.
struct DamagedLine {
    bool crcFails = false;
};

using JournalLine = std::variant<DamagedLine, BoardLine, TossOpen, TossLine, TossDone, ExportLine>;

// Puts the text of a line, its end of line included, behind text; never
// asked of a DamagedLine.
void append_journal_line(std::string& text, const JournalLine& line);
// The value of the text of a line, its end of line left off: a DamagedLine
// unless the CRC holds and every field is in its range, so that what a
// later step takes for a length, an index or a count never leads it past
// the files or makes it read or write without bounds.
JournalLine decode_journal_line(std::string_view text);

// Bytes as hex digits put behind text, and back; false when text is no hex
// of that length.
void append_hex(std::string& text, std::span<const std::uint8_t> bytes);
bool from_hex(std::string_view text, std::span<std::uint8_t> bytes);
