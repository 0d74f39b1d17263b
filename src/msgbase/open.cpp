// Opening the message base, and reading and writing its records in place.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "config/config.h"
#include "finish.h"
#include "msgbase/base_files.h"
#include "storedmsg/storedmsg.h"

platform::File* infoFile = nullptr;
platform::File* idxFile = nullptr;
platform::File* toIdxFile = nullptr;
platform::File* hdrFile = nullptr;
platform::File* txtFile = nullptr;
std::uint16_t freeBlock = 0;
std::uint32_t textBlocks = 0;
std::int64_t headerRecords = 0;

namespace {

// MSGINFO.BBS as read at the open and written since: what info_record()
// hands out and write_info_bytes() keeps.
MsgInfoRecord infoRecord;
// The base opened last still waits for its check (check_due).
bool checkDue = false;

}  // namespace

std::string base_path(const char* name) { return settings.raDir + name; }

std::string lower_base_path(const char* fileName) { return base_path(lower_ascii(fileName).c_str()); }

namespace {

// A new base is begun with a msginfo.bbs of 406 zero bytes; the other four
// files are made when missing. Say so when that is what went wrong.
void report_open_failure(const std::string& path, const char* name) {
    std::string reason = platform::last_error_text();
    if (std::string_view(name) == "msginfo.bbs") {
        // Only where no entry of the name is there at all: a pipe or a link
        // in its place is a wrong file, not a missing one.
        const platform::Listing listing = platform::find_files(settings.raDir, name);
        if (listing.found.empty() && listing.others.empty() && listing.whole)
            reason += " (a new message base needs a msginfo.bbs of 406 zero bytes)";
    }
    report_failure(path, reason);
}

// Whether the files a run makes are named in capitals: when the name of the
// base's MSGINFO.BBS has no small letter, as a base made on DOS has it.
// Otherwise they get small letters, the only spelling the board's programs
// on a host with case-sensitive names look for. One spelling for all five
// files keeps every program of the board on the same files.
bool named_in_capitals(const std::string& infoName) {
    const auto small = [](char c) { return c >= 'a' && c <= 'z'; };
    return !infoName.empty() && std::none_of(infoName.begin(), infoName.end(), small);
}

// Opens the base file name, which messages show in small letters; spelling
// is the name to open it by. An existing file is found in any letter case;
// one that is made gets that spelling.
platform::File* open_base_file(const char* name, const std::string& spelling, const char* mode) {
    const std::string path = base_path(name);
    platform::File* file = platform::open_file(settings.raDir + spelling, mode);
    if (file == nullptr) {
        report_open_failure(path, name);
        fatal(16, "File: %s could not be opened!\n", path.c_str());
    }
    return file;
}

}  // namespace

[[noreturn]] void write_failed(const char* fileName) {
    report_failure(lower_base_path(fileName));
    fatal(18, "I was unable to write file: %s!\n", fileName);
}

void write_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName) {
    if (!platform::write_bytes(file, bytes) || !platform::flush_file(file)) write_failed(fileName);
}

void append_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName) {
    if (!platform::write_through(file, bytes)) write_failed(fileName);
}

namespace {

std::int64_t records_in(platform::File* file, std::size_t size) {
    const std::int64_t length = platform::file_length(file);
    return length < 0 ? 0 : length / static_cast<std::int64_t>(size);
}

}  // namespace

void count_base() {
    textBlocks = static_cast<std::uint32_t>(records_in(txtFile, msgTxtSize));
    freeBlock = static_cast<std::uint16_t>(textBlocks);
    headerRecords = records_in(hdrFile, msgHdrSize);
}

// MSGHDR.BBS could not be read or positioned: why on standard error, then
// the message with exit code 28.
namespace {

[[noreturn]] void header_file_failed(const std::string& reason) {
    report_failure(base_path("msghdr.bbs"), reason);
    fatal(28, "Unable to reseek to msgheader!\n");
}

[[noreturn]] void header_file_failed() { header_file_failed(platform::last_error_text()); }

}  // namespace

MsgHdrRecord read_header_at(std::int64_t index) { return decode_msg_hdr(read_header_bytes(index)); }

MsgIdxRecord index_of(const MsgHdrRecord& header) {
    MsgIdxRecord r;
    r.msgNum = (header.msgAttr & deletedBit) ? std::int16_t{-1} : header.msgNum;
    r.board = header.board;
    return r;
}

MsgToIdxRecord recipient_index_of(const MsgHdrRecord& header) {
    MsgToIdxRecord r;
    set_pstring(r.toName, (header.msgAttr & deletedBit) ? std::string_view{"* Deleted *"} : pstring_text(header.whoTo));
    return r;
}

void open_msgbase(bool appendMode) {
    const char* mode = appendMode ? "a+b" : "r+b";
    const std::string infoName = platform::existing_name(settings.raDir, "msginfo.bbs");
    const bool capitals = named_in_capitals(infoName);
    infoFile = open_base_file("msginfo.bbs", infoName.empty() ? std::string("msginfo.bbs") : infoName, "r+b");
    if (settings.diagMode) std::printf("DIAG: File %s opened for update\n", base_path("msginfo.bbs").c_str());
    platform::File** files[] = {&idxFile, &toIdxFile, &hdrFile, &txtFile};
    const char* names[] = {"msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"};
    const char* capitalNames[] = {"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS"};
    for (int i = 0; i < 4; ++i) {
        *files[i] = open_base_file(names[i], capitals ? capitalNames[i] : names[i], mode);
        // Scripts match on "apppend"; keep the spelling.
        if (settings.diagMode)
            std::printf("DIAG: File %s opened for %s\n", base_path(names[i]).c_str(), appendMode ? "apppend" : "update");
    }

    infoRecord = decode_msg_info(read_info_bytes());

    count_base();
    checkDue = true;
    if (settings.diagMode)
        std::printf("DIAG: Blk Cnt: %d RA_lowest: %d, RA_highest: %d, RA_total: %d\n",
                    static_cast<std::int16_t>(freeBlock), infoRecord.lowMsgNum, infoRecord.highMsgNum,
                    infoRecord.totalMsgs);
}

void close_msgbase() {
    platform::close_file(infoFile);
    platform::close_file(idxFile);
    platform::close_file(toIdxFile);
    platform::close_file(hdrFile);
    platform::close_file(txtFile);
}

void reopen_msgbase() {
    close_msgbase();
    open_msgbase(false);
}

void access_header(std::int16_t index, const MsgHdrRecord& hdrRecord) {
    // Offsets are formed in 32 bits: record 20000 lies past 64 KiB.
    const std::int32_t offset = static_cast<std::int32_t>(index) * static_cast<std::int32_t>(msgHdrSize);
    if (!platform::write_at(hdrFile, offset, encode_msg_hdr(hdrRecord))) {
        report_failure(base_path("msghdr.bbs"));
        fatal(29, "Can't update header file record message %d!\n", index);
    }
}

void rewrite_to_index(std::int16_t index, std::string_view name) {
    const std::int32_t offset = static_cast<std::int32_t>(index) * static_cast<std::int32_t>(msgToIdxSize);
    MsgToIdxRecord toIdxRecord;
    set_pstring(toIdxRecord.toName, name);
    if (offset >= 0 && platform::write_at(toIdxFile, offset, encode_msg_to_idx(toIdxRecord))) return;
    report_failure(base_path("msgtoidx.bbs"));
    fatal(28, "Unable to reseek to msgtoidx!\n");
}

std::size_t read_text_blocks(std::uint32_t first, std::span<std::uint8_t> txtBlocks) {
    const std::int64_t start = static_cast<std::int64_t>(first) * static_cast<std::int64_t>(msgTxtSize);
    return platform::read_at(txtFile, start, txtBlocks) / msgTxtSize;
}

void sync_msgbase() {
    const struct { platform::File* file; const char* name; } files[] = {
        {txtFile, "MSGTXT.BBS"}, {hdrFile, "MSGHDR.BBS"}, {toIdxFile, "MSGTOIDX.BBS"},
        {idxFile, "MSGIDX.BBS"}, {infoFile, "MSGINFO.BBS"}};
    for (const auto& f : files)
        if (!platform::sync_file(f.file)) write_failed(f.name);
}

BaseImage base_image() {
    BaseImage image;
    const struct { platform::File* file; std::int64_t& length; const char* name; } files[] = {
        {idxFile, image.idxLength, "MSGIDX.BBS"}, {toIdxFile, image.toIdxLength, "MSGTOIDX.BBS"},
        {hdrFile, image.hdrLength, "MSGHDR.BBS"}, {txtFile, image.txtLength, "MSGTXT.BBS"}};
    for (const auto& f : files) {
        f.length = platform::file_length(f.file);
        if (f.length < 0) write_failed(f.name);
    }
    // What the run read at the open and wrote since: the file holds it.
    image.info = encode_msg_info(infoRecord);
    return image;
}

void restore_base_image(const BaseImage& image) {
    const struct { platform::File* file; std::int64_t length; const char* name; } files[] = {
        {idxFile, image.idxLength, "MSGIDX.BBS"}, {toIdxFile, image.toIdxLength, "MSGTOIDX.BBS"},
        {hdrFile, image.hdrLength, "MSGHDR.BBS"}, {txtFile, image.txtLength, "MSGTXT.BBS"}};
    for (const auto& f : files)
        if (!platform::truncate_file(f.file, f.length)) write_failed(f.name);
    if (!platform::write_at(infoFile, 0, image.info)) write_failed("MSGINFO.BBS");
    infoRecord = decode_msg_info(image.info);
    count_base();
}

MsgInfoBytes read_info_bytes() {
    // The record with one positioned read of its 406 bytes, nothing more:
    // the lock the board's programs share lies on byte 407, and where locks
    // are enforced (Windows) even this run's own read of a range that holds
    // the locked byte would fail.
    MsgInfoBytes image{};
    if (platform::read_at(infoFile, 0, image) != msgInfoSize) {
        if (platform::read_failed(infoFile))
            report_failure(base_path("msginfo.bbs"));
        else
            report_failure(base_path("msginfo.bbs"), "shorter than its 406 bytes");
        fatal(19, "I was unable to read file: MSGINFO.BBS!\n");
    }
    return image;
}

void write_info_bytes(const MsgInfoBytes& bytes) {
    if (!platform::write_at(infoFile, 0, bytes)) write_failed("MSGINFO.BBS");
    infoRecord = decode_msg_info(bytes);
}

MsgInfoRecord info_record() { return infoRecord; }

bool check_due() { return std::exchange(checkDue, false); }

// Counted when the base was opened or cut back, and kept by the adds.
std::int64_t header_records() { return headerRecords; }

std::size_t read_headers(std::int64_t index, std::int64_t records, std::vector<std::uint8_t>& piece) {
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::int64_t>(records - index, static_cast<std::int64_t>(piece.size() / msgHdrSize)));
    const std::size_t wanted = count * msgHdrSize;
    if (platform::read_at(hdrFile, index * static_cast<std::int64_t>(msgHdrSize), std::span(piece.data(), wanted)) ==
        wanted)
        return count;
    if (platform::read_failed(hdrFile)) header_file_failed();
    header_file_failed("a header record could not be read");
}

MsgHdrBytes header_bytes_in(const std::vector<std::uint8_t>& piece, std::size_t r) {
    MsgHdrBytes image{};
    std::copy_n(piece.data() + r * msgHdrSize, msgHdrSize, image.begin());
    return image;
}

MsgHdrBytes read_header_bytes(std::int64_t index) {
    std::vector<std::uint8_t> piece(msgHdrSize);
    read_headers(index, index + 1, piece);
    return header_bytes_in(piece, 0);
}

void write_index_records(std::int64_t index, const MsgHdrRecord& header) {
    if (!platform::write_at(idxFile, index * static_cast<std::int64_t>(msgIdxSize), encode_msg_idx(index_of(header))))
        write_failed("MSGIDX.BBS");
    if (!platform::write_at(toIdxFile, index * static_cast<std::int64_t>(msgToIdxSize),
                            encode_msg_to_idx(recipient_index_of(header))))
        write_failed("MSGTOIDX.BBS");
}

void cut_index_files(std::int64_t records) {
    if (!platform::truncate_file(idxFile, records * static_cast<std::int64_t>(msgIdxSize))) write_failed("MSGIDX.BBS");
    if (!platform::truncate_file(toIdxFile, records * static_cast<std::int64_t>(msgToIdxSize)))
        write_failed("MSGTOIDX.BBS");
}
