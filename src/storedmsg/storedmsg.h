// FidoNet stored messages, the mail the gateway exchanges with the node: one
// message per N.MSG file in networkDir, a 190-byte header and the text up to
// the end of the file. Here are the header record and the numbering of the
// folder, the date conversions between stored messages and the message base,
// the inbound toss, the outbound export and the fix-up of the recipient line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "platform/platform.h"

// The stored message header.
//
//   offset  size  field
//        0    36  fromUserName   NUL-terminated
//       36    36  toUserName     NUL-terminated
//       72    72  subject        NUL-terminated, or 72 characters without NUL
//      144    20  dateTime       "23 Nov 91  09:15:42"
//      164     2  timesRead
//      166     2  destNode
//      168     2  origNode
//      170     2  cost
//      172     2  origNet
//      174     2  destNet
//      176     2  destZone
//      178     2  origZone
//      180     2  destPoint
//      182     2  origPoint
//      184     2  replyTo
//      186     2  attribute      bits below
//      188     2  nextReply
//
// Text fields keep all their bytes, so a header read and written back
// changes only what was set.
struct MsgHeader {
    std::array<char, 36> fromUserName{};
    std::array<char, 36> toUserName{};
    std::array<char, 72> subject{};
    std::array<char, 20> dateTime{};
    std::int16_t timesRead = 0;
    std::int16_t destNode = 0;
    std::int16_t origNode = 0;
    std::int16_t cost = 0;
    std::int16_t origNet = 0;
    std::int16_t destNet = 0;
    std::int16_t destZone = 0;
    std::int16_t origZone = 0;
    std::int16_t destPoint = 0;
    std::int16_t origPoint = 0;
    std::int16_t replyTo = 0;
    std::uint16_t attribute = 0;
    std::int16_t nextReply = 0;
};
inline constexpr std::size_t msgHeaderSize = 190;
using MsgHeaderBytes = std::array<std::uint8_t, msgHeaderSize>;

namespace attr {
inline constexpr std::uint16_t privateMsg = 0x0001;
inline constexpr std::uint16_t crash = 0x0002;
inline constexpr std::uint16_t received = 0x0004;
inline constexpr std::uint16_t sent = 0x0008;
inline constexpr std::uint16_t fileAttached = 0x0010;
inline constexpr std::uint16_t killSent = 0x0080;
inline constexpr std::uint16_t local = 0x0100;
inline constexpr std::uint16_t hold = 0x0200;
inline constexpr std::uint16_t receiptRequest = 0x1000;
inline constexpr std::uint16_t isReceipt = 0x2000;
inline constexpr std::uint16_t auditRequest = 0x4000;
}  // namespace attr

MsgHeader decode_msg_header(const MsgHeaderBytes& bytes);
MsgHeaderBytes encode_msg_header(const MsgHeader& header);

// The header of the stored message in hand.
extern MsgHeader msgHeader;

// Reads the 190-byte header at the start of file into msgHeader; false when
// fewer bytes arrive.
bool read_msg_header(platform::File* file);
// Writes msgHeader over the first 190 bytes of file; false when not all went.
bool write_msg_header(platform::File* file);

// The highest number N among the stored messages N.MSG in path (a separator
// is appended to path when missing); 0 when there is none.
std::int16_t find_last_msg_number(std::string& path);

// --- dates ---------------------------------------------------------------

extern const char* const monthNames[13];  // entry 0 has no name
extern const char* const dayNames[7];     // 0 is Sunday

// 1..12 for the month whose name begins text (case counts); 1 with a warning
// when none does.
std::uint8_t month_number(std::string_view text);
// 0..6 for a two-digit year (00..79 are 2000..2079, 80..99 1980..1999).
int day_of_week(std::int16_t day, std::int16_t month, std::int16_t year);
// "23 Nov 91  09:15:42" gives "11-23-91" and "09:15"; a date that begins
// with a weekday name and a blank is read in that form: "Mon  1 Jan 86 02:34"
// gives "01-01-86" and "02:34".
void date_to_post(const std::array<char, 20>& dateTime, PString<8>& postDate, PString<5>& postTime);
// "11-23-91" and "09:15" give "Sat 23 Nov 91 09:15"; the field is zero after it.
void post_to_date(const PString<8>& postDate, const PString<5>& postTime, std::array<char, 20>& dateTime);

// --- inbound toss ----------------------------------------------------------

// Takes every stored message of the gateway into the board.
void toss_inbound();
// Handles one file of the folder; false when the toss must stop, because
// tossed messages could not be deleted from the folder.
bool toss_msg_file(const std::string& name, std::int64_t size);
// False when the stored message could not be read to its end (nothing added).
bool toss_message(platform::File* file, const std::string& name, std::int64_t size);
void find_recipient(platform::File* file);
// One line of text into line, up to its CR; true for a whole line that is no
// control line. A line longer than the buffer keeps its first 500 characters.
bool read_text_line(std::string& line, platform::File* file);
// The recipient name made from the address of a "to:" line.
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
// Adds one line as read (ending in its CR unless it was cut at the limit).
void collect_line(std::string_view line);
void free_lines();
