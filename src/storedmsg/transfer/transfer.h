// The two directions of mail between the gateway folder and the board: the
// inbound toss, the outbound export and the fix-up of the recipient line of
// a message the export has written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

// --- inbound toss ----------------------------------------------------------

// Takes every stored message of the gateway into the board.
void toss_inbound();
// Ends the toss's open batch: the base files made durable (with sync on),
// then the tossed stored messages of the batch deleted or marked.
void complete_toss_batch();
// Handles one file of the folder; false when the toss must stop, because
// tossed messages could not be deleted from the folder.
bool toss_msg_file(const std::string& name);
// False when the stored message could not be read to its end (nothing added).
bool toss_message(const StoredText& text, const std::string& name, std::int64_t size);
// Sets the recipient of msgHeader from the first "to:" line of the text.
void find_recipient(const StoredText& text);
// What a character did to the line being read for the recipient search.
enum class LineEnd { none, text, control };
// Adds c to line: LF is passed over, a CR ends the line (control: one
// starting with 0x01); past 500 characters the rest up to the CR is passed
// over.
LineEnd add_text_char(std::string& line, char c);
// Sets the recipient when the whole line is a "to:" line; true then.
bool take_recipient_line(const std::string& line);
// One line of text into line, up to its CR; true for a whole line that is no
// control line. A line longer than the buffer keeps its first 500 characters.
bool read_text_line(std::string& line, platform::File* file);
// The address of a "to:" line that has one in angle brackets ("Ann Lee"
// <Ann.Lee@f1.n2.z3.fidonet.org>): the inside of the last pair that holds
// an "@". Any other text as it is.
std::string_view bracketed_address(std::string_view text);
// The recipient name made from the address of a "to:" line: at most two
// parts of 15 characters, parted by a "." (or a "_" before the "@").
std::string recipient_name(std::string_view text);
void set_recipient(std::string_view text);

// --- outbound export -----------------------------------------------------

// The name in networkDir under which a new stored message is written until
// it is complete; the gateway's "*.MSG" search never matches it.
std::string temp_path();
// Removes the temporary file a killed run may have left in networkDir.
void remove_leftover_temp();
// Writes every waiting board message addressed to "uucp" as a new stored
// message for the gateway.
void export_outbound();
bool escape_pressed();
// The control lines of stored message number, t being the clock.
std::string kludge_lines(std::int16_t number, std::int64_t t);
bool write_kludges(platform::File* file, std::int16_t number);
std::string signature_lines();
bool write_signature(platform::File* file);
// Ends the export's open batch: the stored messages written so far made
// durable (with sync on), then their board records rewritten as sent.
void complete_export_batch();
// Drops control lines from text, a 0x01 up to and including the next CR;
// inControlLine carries over from one block to the next.
void filter_control_lines(std::string_view text, bool& inControlLine, std::string& out);

// --- recipient line fix-up ------------------------------------------------

// Brings the "to:" lines of the stored message at path to the top in the
// form "To: address"; false, with the message marked sent and on hold, when
// its text has none.
bool fix_recipient_line(const std::string& path);
// The same for a message still under its temporary name: messages name
// shownPath, the name it is about to get.
bool fix_recipient_line(const std::string& path, const std::string& shownPath);
// The same on the text of a message in memory (what follows its header):
// false when it has no "to:" line; rewritten tells whether text was changed.
bool fix_recipient_text(std::string& text, bool& rewritten);
// The fix-up's reading of a text given in pieces of any size, the same
// whatever the pieces: its lines, and which of them are "to:" lines.
class RecipientLines {
public:
    // Every line that is no "to:" line is appended to others, byte for
    // byte, when others is given.
    explicit RecipientLines(std::string* sink = nullptr) : others(sink) {}
    void feed(std::string_view text);
    // The end of the text: a last line without its CR is taken too.
    void finish();

    bool found = false;    // a "to:" line has been seen
    bool rewrite = false;  // the text has to be written again
    std::string toLines;   // the "to:" lines as they go to the top, each with its CR

private:
    void end_line();
    void take_line(std::string_view whole);
    std::string* others;
    std::string line;        // the line so far
    bool wholeLine = false;  // it is a "to:" line, taken up to its CR
    bool otherSeen = false;  // a line that is no "to:" line came before
};
