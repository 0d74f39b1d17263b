// The two directions of mail between the gateway folder and the board: the
// inbound toss, the outbound export and the fix-up of the recipient line of
// a message the export has written, and the start of a run that finishes
// what a dead one left. What the driver calls, what the files of this room
// call of each other, and the conversions the unit tests check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

// --- inbound toss ----------------------------------------------------------

// Takes every stored message of the gateway into the board.
void toss_inbound();
// Ends the toss's open batch: the base files made durable (with sync on),
// the batch recorded as in the base, then its stored messages deleted or
// marked.
void complete_toss_batch();
// Handles one file of the folder: tossed when it is a whole stored message
// from the gateway that can be let go of; otherwise left, with a warning
// where something is wrong with it.
void toss_msg_file(const std::string& name);
// Whether a stored message in state has been left alone long enough
// (settle): settled; fresh, changed less than settle seconds ago (or
// within the clock's second or the next); or ahead, dated aheadSeconds
// past the clock, which tells nothing of how long ago it was written.
enum class Settle { settled, fresh, ahead };
Settle settle_of(const platform::FileState& state, std::int64_t& aheadSeconds);
// Deletes a tossed original, or in keep mode writes its header marked;
// false, with a warning, when that failed. Given read, the state of the
// file as it was tossed, only that file is let go of: when path names
// another file now, or the file changed since, it is left as it is (with
// a warning) for the next run to toss.
bool let_go_of_original(const std::string& path, const MsgHeader& header,
                        const platform::FileState* read = nullptr);
// Warns that the original at path is kept: its message is not whole in
// the base.
void warn_not_whole(const std::string& path);

// --- outbound export -----------------------------------------------------

// The temporary name in networkDir of the message in place slot of a
// batch (talvorn.t00 to talvorn.t63); the gateway's "*.MSG" search never
// matches it. A message gets its number by a rename from it.
std::string temp_path(int slot);
// Whether a name of the gateway folder is one of the temporary names, or
// the talvorn.tmp of older runs.
bool is_temp_name(std::string_view name);
// Removes the temporary files a dead run left in networkDir.
void remove_leftover_temps();
// Writes every waiting board message addressed to "uucp" as a new stored
// message for the gateway.
void export_outbound();
// Ends the open batch of export_outbound, when it has one: the stored
// messages written so far get their numbers, then their board records are
// rewritten as sent. What finish calls for a run that ends in the middle
// of the export.
void complete_export_batch();
// The header record of an exported message as the export leaves it: sent,
// and returned to its author when bounced.
MsgHdrRecord sent_record(const MsgHdrRecord& waiting, bool bounced);

// --- the outgoing message ---------------------------------------------------

// The stored message made of a board message.
struct OutgoingMessage {
    MsgHeader header;   // its header, as written in front of the text
    std::string bytes;  // the whole message: the header and the text
    // False: the text has no "to:" line, and the message is held and
    // marked sent (the export returns it to its author).
    bool hasRecipient = false;
    bool rewritten = false;  // its "To:" lines were brought to the top
};
// Makes message.bytes ready to be made the stored message of board
// record hdrRecord: room for the whole message, and the record's text
// blocks (numBlocks blocks of msgTxtSize bytes) to be read into the span
// returned, at its start.
std::span<std::uint8_t> outgoing_blocks(const MsgHdrRecord& hdrRecord, OutgoingMessage& message);
// Makes the stored message of board record hdrRecord for number whole in
// message, in place of its text blocks (outgoing_blocks): the header, the
// "To:" lines at the top, the control lines (t the clock they are made
// with), the text without its own control lines and zero bytes, the
// closing lines. The text is never held twice.
void outgoing_message(const MsgHdrRecord& hdrRecord, std::int16_t number, std::int64_t t, OutgoingMessage& message);
// The control lines of stored message number with header, t being the
// clock; charset, when not empty, is the board text's own CHRS line,
// carried along.
std::string kludge_lines(const MsgHeader& header, std::int16_t number, std::int64_t t,
                         std::string_view charset = {});
std::string signature_lines();
// Leaves the control lines out of text, in its place: each a 0x01 up to
// and including the next CR. The first CHRS (or CHARSET) line met is kept
// in charset, without its 0x01 and CR.
void filter_control_lines(std::string& text, std::string* charset = nullptr);

// --- the start of a run ---------------------------------------------------

// Finishes what a run that died left in flight, from its record of it;
// the base is opened for it and closed again.
void recover_in_flight();

// --- the recipient line ----------------------------------------------------

// The toss: sets the recipient of header from the first "to:" line of the
// text.
void find_recipient(MsgHeader& header, std::string_view text);
// The recipient name made from the address of a "to:" line: at most two
// parts of 15 characters, parted by a "." (or a "_" before the "@"); set as
// the recipient of header by set_recipient.
std::string recipient_name(std::string_view text);
void set_recipient(MsgHeader& header, std::string_view text);
// The export: brings the "to:" lines of the text of a stored message (what
// follows its header) to the top in the form "To: address": false when it
// has no "to:" line; rewritten tells whether text was changed.
bool fix_recipient_line(std::string& text, bool& rewritten);
