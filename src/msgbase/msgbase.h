// The Remote Access message base: five files in raDir, each a plain run of
// fixed-size little-endian records with no header. MSGIDX.BBS, MSGTOIDX.BBS
// and MSGHDR.BBS are parallel: record i of each describes the same message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "platform/platform.h"
#include "storedmsg/storedmsg.h"

// MSGINFO.BBS: one record at offset 0.
//
//   offset  size  field
//        0     2  lowMsgNum    lowest message number
//        2     2  highMsgNum   highest message number
//        4     2  totalMsgs    messages in the base
//        6   400  boardMsgs    200 counts, element b-1 for board b
struct MsgInfoRecord {
    std::int16_t lowMsgNum = 0;
    std::int16_t highMsgNum = 0;
    std::int16_t totalMsgs = 0;
    std::array<std::int16_t, 200> boardMsgs{};
};
inline constexpr std::size_t msgInfoSize = 406;
using MsgInfoBytes = std::array<std::uint8_t, msgInfoSize>;

// MSGIDX.BBS: one record per message.
//
//   offset  size  field
//        0     2  msgNum   message number (0xFFFF marks a deleted message)
//        2     1  board    board 1..200
struct MsgIdxRecord {
    std::int16_t msgNum = 0;
    std::uint8_t board = 0;
};
inline constexpr std::size_t msgIdxSize = 3;
using MsgIdxBytes = std::array<std::uint8_t, msgIdxSize>;

// MSGTOIDX.BBS: one record per message.
//
//   offset  size  field
//        0    36  toName   recipient, length byte and 35 characters
struct MsgToIdxRecord {
    PString<35> toName;
};
inline constexpr std::size_t msgToIdxSize = 36;
using MsgToIdxBytes = std::array<std::uint8_t, msgToIdxSize>;

// MSGHDR.BBS: one record per message.
//
//   offset  size  field
//        0     2  msgNum       message number
//        2     2  prevReply    message this one answers
//        4     2  nextReply    next reply
//        6     2  timesRead
//        8     2  startBlock   first text block in MSGTXT.BBS (unsigned)
//       10     2  numBlocks    text blocks (unsigned)
//       12     2  destNet
//       14     2  destNode
//       16     2  origNet
//       18     2  origNode
//       20     1  destZone
//       21     1  origZone
//       22     2  cost
//       24     1  msgAttr      0x01 deleted, 0x08 private, 0x10 received,
//                              0x20 waits to be sent out
//       25     1  netAttr      0x01 kill/sent, 0x02 sent, 0x04 file, 0x08 crash,
//                              0x10 receipt requested, 0x20 audit, 0x40 is receipt
//       26     1  board
//       27     6  postTime     "hh:mm"
//       33     9  postDate     "mm-dd-yy"
//       42    36  whoTo
//       78    36  whoFrom
//      114    73  subject
struct MsgHdrRecord {
    std::int16_t msgNum = 0;
    std::int16_t prevReply = 0;
    std::int16_t nextReply = 0;
    std::int16_t timesRead = 0;
    std::uint16_t startBlock = 0;
    std::uint16_t numBlocks = 0;
    std::int16_t destNet = 0;
    std::int16_t destNode = 0;
    std::int16_t origNet = 0;
    std::int16_t origNode = 0;
    std::uint8_t destZone = 0;
    std::uint8_t origZone = 0;
    std::int16_t cost = 0;
    std::uint8_t msgAttr = 0;
    std::uint8_t netAttr = 0;
    std::uint8_t board = 0;
    PString<5> postTime;
    PString<8> postDate;
    PString<35> whoTo;
    PString<35> whoFrom;
    PString<72> subject;
};
inline constexpr std::size_t msgHdrSize = 187;
using MsgHdrBytes = std::array<std::uint8_t, msgHdrSize>;

// MSGTXT.BBS: 256-byte blocks; block b starts at byte b * 256.
//
//   offset  size  field
//        0     1  length   characters that count, 0..255
//        1   255  text     lines end in CR
struct MsgTxtBlock {
    std::uint8_t length = 0;
    std::array<char, 255> text{};
};
inline constexpr std::size_t msgTxtSize = 256;
using MsgTxtBytes = std::array<std::uint8_t, msgTxtSize>;

inline constexpr std::uint8_t waitingBit = 0x20;  // msgAttr: to be sent out
inline constexpr std::uint8_t deletedBit = 0x01;  // msgAttr: deleted by the board's editor

MsgInfoRecord decode_msg_info(const MsgInfoBytes& bytes);
MsgInfoBytes encode_msg_info(const MsgInfoRecord& record);
MsgIdxRecord decode_msg_idx(const MsgIdxBytes& bytes);
MsgIdxBytes encode_msg_idx(const MsgIdxRecord& record);
MsgToIdxRecord decode_msg_to_idx(const MsgToIdxBytes& bytes);
MsgToIdxBytes encode_msg_to_idx(const MsgToIdxRecord& record);
MsgHdrRecord decode_msg_hdr(const MsgHdrBytes& bytes);
MsgHdrBytes encode_msg_hdr(const MsgHdrRecord& record);
// The fields of a header record that tell whether a pass over the headers
// wants it, read from its msgHdrSize bytes at record alone: the rest of
// the record is decoded only for those it wants.
struct HeaderGlance {
    std::uint16_t startBlock = 0;
    std::uint16_t numBlocks = 0;
    std::uint8_t msgAttr = 0;
    std::uint8_t board = 0;
    PString<35> whoTo;
};
HeaderGlance glance_msg_hdr(const std::uint8_t* record);
MsgTxtBlock decode_msg_txt(const MsgTxtBytes& bytes);

// The attribute word of a stored message mapped onto msgAttr and netAttr.
void map_attributes(std::uint16_t attribute, std::uint8_t& msgAttr, std::uint8_t& netAttr);

// The five open files.
extern platform::File* infoFile;
extern platform::File* idxFile;
extern platform::File* toIdxFile;
extern platform::File* hdrFile;
extern platform::File* txtFile;

// The next free block of MSGTXT.BBS, the block a new message's text starts
// at; set when the base is opened.
extern std::uint16_t freeBlock;

// Opens the five files (append mode for adding messages, update mode for
// rewriting headers), counts its blocks and records and reads MSGINFO.BBS.
// Every failure ends the process.
void open_msgbase(bool appendMode);
void close_msgbase();
// Closes the five files and opens them again in update mode.
void reopen_msgbase();

// Writes hdrRecord over header record index; a failure ends the process
// (code 29).
void access_header(std::int16_t index, const MsgHdrRecord& hdrRecord);
// Writes a recipient index record holding name over record index; a
// failure ends the process (code 28).
void rewrite_to_index(std::int16_t index, std::string_view name);
// False for a text of textLength bytes that needs more blocks than even an
// empty base can hold; no packing of the base makes room for it.
bool fits_empty_msgbase(std::int64_t textLength);

// Puts right, once after the base is opened, what an interrupted add left
// (and brings the index files in line with the headers), with the warning
// "Warning: message base was repaired!" when it changed anything.
void check_msgbase();
// Adds planned but not made yet: the next one is planned behind them.
struct AddsAhead {
    std::int64_t messages = 0;
    std::int64_t blocks = 0;
};
// The header record that adding a stored message with header and a text of
// textLength bytes writes, behind the adds ahead (which then count it too):
// its number, its first block and block count, its fields. Checks the base
// first (check_msgbase) and ends the process (code 18) when the base can't
// hold the message.
MsgHdrRecord plan_add(std::int64_t textLength, const MsgHeader& header, AddsAhead& ahead);
// Adds the message plan_add planned as hdrRecord as a new message of the
// board: the text blocks with one write, then the header, recipient index
// and index records, then MSGINFO.BBS with one positioned write. The
// message counts only once MSGINFO.BBS is written, which is done last.
// Every write failure ends the process.
void add_to_msgbase(const MsgHdrRecord& hdrRecord, std::string_view text, const MsgHeader& header);
// The text blocks from block first on, as MSGTXT.BBS holds them, read with
// one positioned read into txtBlocks (a whole number of blocks); how many
// arrived whole: fewer than asked where the file ends or can't be read.
std::size_t read_text_blocks(std::uint32_t first, std::span<std::uint8_t> txtBlocks);
// A message as an add wrote it: header record index, whose bytes are
// header, with the text.
struct AddedMessage {
    std::int64_t index;
    MsgHdrBytes header;
    std::string_view text;
};
// Whether the base holds each message whole as the add wrote it: its header
// record, both its index records and every text block it claims, compared
// byte for byte with what the add makes of them, never inferred. A batch's
// messages are read with one read of each file of records and pieces of
// the text file.
std::vector<bool> holds_added_messages(const std::vector<AddedMessage>& messages);

// The base as a batch of adds finds it: what it may change (the lengths of
// the four files it appends to, the record of MSGINFO.BBS), so that the
// batch can be undone.
struct BaseImage {
    std::int64_t idxLength = 0;
    std::int64_t toIdxLength = 0;
    std::int64_t hdrLength = 0;
    std::int64_t txtLength = 0;
    MsgInfoBytes info{};
};
BaseImage base_image();
// Cuts the four files back to their lengths and writes MSGINFO.BBS back.
void restore_base_image(const BaseImage& image);
// The record of MSGINFO.BBS as the file holds it, with one 406-byte read.
MsgInfoBytes read_info_bytes();
// Writes the record of MSGINFO.BBS with one positioned write; a failure
// ends the process (code 18).
void write_info_bytes(const MsgInfoBytes& bytes);
// The record of MSGINFO.BBS as the run read it at the open and wrote since.
MsgInfoRecord info_record();
// Whole header records in MSGHDR.BBS.
std::int64_t header_records();
// Reads header records from index on into piece, as many as fit and the
// file's length says are there (records in all); returns how many. A
// header the length says is there but that can't be read ends the process
// (code 28): nothing may be derived from, or cut on the strength of, a
// header that was never seen, and it is no end of the base either.
std::size_t read_headers(std::int64_t index, std::int64_t records, std::vector<std::uint8_t>& piece);
// Record r of what read_headers put into piece.
MsgHdrBytes header_bytes_in(const std::vector<std::uint8_t>& piece, std::size_t r);
// The bytes of header record index, read as read_headers reads.
MsgHdrBytes read_header_bytes(std::int64_t index);
// The text blocks [start, end) in MSGTXT.BBS that header record index
// claims: numBlocks blocks from startBlock on.
struct TextClaim {
    std::int64_t index = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};
// Why a claim can't be its header's own text: it reaches past the 65,536
// blocks a block number can address, past the whole blocks of MSGTXT.BBS,
// or into blocks another claim holds too.
enum class ClaimFault { pastLimit, pastEnd, shared };
struct TextClaimFault {
    std::int64_t index = 0;  // the header's record
    ClaimFault fault = ClaimFault::shared;
    std::int64_t other = -1;  // shared: a record whose claim holds some of the same blocks
};
// The faulty claims among claims in a text file of fileBlocks whole
// blocks, in record order, each with its first fault in the order above;
// an empty claim is no fault. One sort: n log n for n claims.
std::vector<TextClaimFault> claim_faults(std::vector<TextClaim> claims, std::uint32_t fileBlocks);
// The claim of header record index (an empty one when it is marked
// deleted: a deleted message claims nothing).
TextClaim text_claim(std::int64_t index, const HeaderGlance& header);
// The faulty claims among claims (text_claim), against MSGTXT.BBS of the
// open base as it is now.
std::vector<TextClaimFault> text_claim_faults(std::vector<TextClaim> claims);
// Writes the index and recipient index records of record index as the
// board's editors keep them for header (a deleted header's show it).
void write_index_records(std::int64_t index, const MsgHdrRecord& header);
// Cuts both index files to records records.
void cut_index_files(std::int64_t records);
// Makes the five base files durable on the disk (fdatasync of each); a
// failure ends the process with code 18 and the file's message.
void sync_msgbase();

// What a look at the base finds that a run would meet: each line
// "PATH: what", faults for the sysop, notes of what a run does by itself.
// The five files are opened for reading only and read whole; nothing is
// written, made, repaired or locked, and the open base is not touched.
struct BaseFindings {
    std::vector<std::string> faults;
    std::vector<std::string> notes;
};
BaseFindings look_at_msgbase();
// The faulty text claims (claim_faults) of headers in a MSGTXT.BBS of
// blocksInFile whole blocks, as lines: one for the claims past its end,
// one for the records that claim blocks another claims too, each naming
// the first such record of headerPath.
std::vector<std::string> text_claim_lines(const std::vector<MsgHdrRecord>& headers, std::uint64_t blocksInFile,
                                          const std::string& headerPath);

// The process number of the run of this program that made the request to
// let go of the base at path (MBUNLOCK.NOW); 0 when another program made
// it or it can't be read. Read as a stored message is: never through a
// link, no pipe waited on, no more than such a request holds.
std::int64_t unlock_request_process(const std::string& path);
// The paths of every message base file that exists in more than one
// letter case, each file's spellings parted by " and ", the files by "; ";
// empty when each has one spelling at most.
std::string base_spellings_found();
// Ends the process, with code 16, when a message base file exists in more
// than one letter case: which of them is the board's can't be told. One line
// names every spelling of every such file, and standard error says what to
// do.
void check_base_spellings();
// Takes the lock the board's programs share on MSGINFO.BBS and keeps it to
// the end of the run. While another program holds it, asks that program to
// let go and tries again every second for lockwait seconds; then ends the
// process with code 16. A file system without byte-range locks costs a
// warning only.
void lock_msgbase();
