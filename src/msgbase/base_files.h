// What the files of the message base share among themselves, and no room
// above them needs: the counts of the open base and the helpers that end
// the run on a failed read or write of one of its files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "msgbase/msgbase.h"

extern std::uint32_t textBlocks;   // whole blocks in MSGTXT.BBS, past 16 bits too
extern std::int64_t headerRecords;  // records in MSGHDR.BBS

// The path of a base file in raDir, named as the base is opened.
std::string base_path(const char* name);
// The path of a base file named in a message in capitals ("MSGHDR.BBS").
std::string lower_base_path(const char* fileName);
// A write, sync or truncation of a base file failed, or its length could
// not be told: why on standard error, then the file's message with exit
// code 18.
[[noreturn]] void write_failed(const char* fileName);
// Writes a record and hands it to the operating system; a failure of either
// ends the process with the file's message.
void write_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName);
// Appends bytes with one write straight to the system.
void append_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName);
// Counts the whole text blocks and header records the open base holds; new
// text starts at the first block past the whole ones.
void count_base();
// The index records the board's editors keep for a header (a deleted
// header's: -1 and "* Deleted *").
MsgIdxRecord index_of(const MsgHdrRecord& header);
MsgToIdxRecord recipient_index_of(const MsgHdrRecord& header);
MsgHdrRecord read_header_at(std::int64_t index);
// True once after each open of the base: its check (repair_msgbase) is
// then due; false until the next open.
bool check_due();
// Puts right what an interrupted add left; true when anything changed.
bool repair_msgbase();
