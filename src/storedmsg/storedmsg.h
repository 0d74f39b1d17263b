// FidoNet stored messages, the mail the gateway exchanges with the node: one
// message per N.MSG file in networkDir, a 190-byte header and the text up to
// the end of the file. Here are the header record and the numbering of the
// folder, and the date conversions between stored messages and the message
// base. The two directions of mail are in storedmsg/transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// --- the gateway folder ----------------------------------------------------

// The highest number N among the stored messages N.MSG in folder (a path
// that ends in a separator); 0 when there is none. The one listing of the
// folder a run makes: it also keeps the messages gateway_messages hands out
// and the names gateway_name_taken knows.
std::int16_t find_last_msg_number(const std::string& folder);
// The stored messages ("*.MSG") of that listing, and the names of other
// kinds that match (fileOrFolder false): by the number a name begins with,
// ties in name order.
const std::vector<platform::DirEntry>& gateway_messages();
// True when an entry of that listing, or a name noted since, equals name
// ignoring ASCII case.
bool gateway_name_taken(std::string_view name);
// Every name of that listing, in small letters, sorted.
const std::vector<std::string>& gateway_names();
// A name made in the folder since the listing, or found taken meanwhile.
void note_gateway_name(std::string_view name);
// A name gone from the folder since the listing.
void forget_gateway_name(std::string_view name);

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
