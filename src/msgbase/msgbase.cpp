#include "msgbase/msgbase.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/config.h"
#include "storedmsg/storedmsg.h"

MsgInfoRecord infoRecord;
MsgIdxRecord idxRecord;
MsgToIdxRecord toIdxRecord;
MsgHdrRecord hdrRecord;
MsgTxtBlock txtBlock;
platform::File* infoFile = nullptr;
platform::File* idxFile = nullptr;
platform::File* toIdxFile = nullptr;
platform::File* hdrFile = nullptr;
platform::File* txtFile = nullptr;
std::uint16_t freeBlock = 0;

namespace {

// Record codecs. Each put_ function returns the bytes it wrote, so the
// checks below stop the build when a field is left out or has the wrong width.
constexpr std::size_t put_msg_info(const MsgInfoRecord& r, MsgInfoBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.i16(r.lowMsgNum);
    out.i16(r.highMsgNum);
    out.i16(r.totalMsgs);
    for (std::int16_t count : r.boardMsgs) out.i16(count);
    return out.count;
}

constexpr std::size_t put_msg_idx(const MsgIdxRecord& r, MsgIdxBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.i16(r.msgNum);
    out.u8(r.board);
    return out.count;
}

constexpr std::size_t put_msg_to_idx(const MsgToIdxRecord& r, MsgToIdxBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.pstring(r.toName);
    return out.count;
}

constexpr std::size_t put_msg_hdr(const MsgHdrRecord& r, MsgHdrBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.i16(r.msgNum);
    out.i16(r.prevReply);
    out.i16(r.nextReply);
    out.i16(r.timesRead);
    out.u16(r.startBlock);
    out.u16(r.numBlocks);
    out.i16(r.destNet);
    out.i16(r.destNode);
    out.i16(r.origNet);
    out.i16(r.origNode);
    out.u8(r.destZone);
    out.u8(r.origZone);
    out.i16(r.cost);
    out.u8(r.msgAttr);
    out.u8(r.netAttr);
    out.u8(r.board);
    out.pstring(r.postTime);
    out.pstring(r.postDate);
    out.pstring(r.whoTo);
    out.pstring(r.whoFrom);
    out.pstring(r.subject);
    return out.count;
}

constexpr std::size_t put_msg_txt(const MsgTxtBlock& b, MsgTxtBytes& bytes) {
    ByteWriter out{bytes.data()};
    out.u8(b.length);
    out.chars(b.text);
    return out.count;
}

static_assert([] { MsgInfoBytes b{}; return put_msg_info({}, b); }() == msgInfoSize);
static_assert([] { MsgIdxBytes b{}; return put_msg_idx({}, b); }() == msgIdxSize);
static_assert([] { MsgToIdxBytes b{}; return put_msg_to_idx({}, b); }() == msgToIdxSize);
static_assert([] { MsgHdrBytes b{}; return put_msg_hdr({}, b); }() == msgHdrSize);
static_assert([] { MsgTxtBytes b{}; return put_msg_txt({}, b); }() == msgTxtSize);

// The most a 16-bit block number, message number or record index can address.
constexpr std::uint32_t maxTextBlocks = 65536;
constexpr std::int16_t maxCount = 32767;
constexpr std::int64_t maxRecords = 32768;
constexpr std::int64_t maxBlocksPerMessage = 65535;  // numBlocks is 16 bits

// The text blocks a text of textLength bytes takes, 255 characters a block.
std::int64_t blocks_for(std::int64_t textLength) { return (std::max<std::int64_t>(0, textLength) + 254) / 255; }

std::uint32_t textBlocks = 0;   // whole blocks in MSGTXT.BBS, past 16 bits too
std::int64_t headerRecords = 0;  // records in MSGHDR.BBS

std::string base_path(const char* name) { return settings.raDir + name; }

// The path of a base file named in a message in capitals ("MSGHDR.BBS"),
// spelled as the base is opened.
std::string lower_base_path(const char* fileName) { return base_path(lower_ascii(fileName).c_str()); }

// A new base is begun with a msginfo.bbs of zero bytes; the other four
// files are made when missing. Say so when that is what went wrong.
void report_open_failure(const std::string& path, const char* name) {
    std::string reason = platform::last_error_text();
    if (std::string_view(name) == "msginfo.bbs") {
        bool listed = false;
        if (platform::find_files(settings.raDir, name, &listed).empty() && listed)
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

// A write or seek of a base file failed: why on standard error, then the
// file's message with exit code 18.
[[noreturn]] void write_failed(const char* fileName) {
    report_failure(lower_base_path(fileName));
    fatal(18, "I was unable to write file: %s!\n", fileName);
}

// Writes a record and hands it to the operating system; a failure of either
// ends the process with the file's message.
void write_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName) {
    if (!platform::write_bytes(file, bytes) || !platform::flush_file(file)) write_failed(fileName);
}

// Appends bytes with one write straight to the system.
void append_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName) {
    if (!platform::write_through(file, bytes)) write_failed(fileName);
}

std::int64_t records_in(platform::File* file, std::size_t size) {
    const std::int64_t length = platform::file_length(file);
    return length < 0 ? 0 : length / static_cast<std::int64_t>(size);
}

// Counts the whole text blocks and header records the open base holds; new
// text starts at the first block past the whole ones.
void count_base() {
    textBlocks = static_cast<std::uint32_t>(records_in(txtFile, msgTxtSize));
    freeBlock = static_cast<std::uint16_t>(textBlocks);
    headerRecords = records_in(hdrFile, msgHdrSize);
}

bool baseChecked = false;  // repair_msgbase has run since the base was opened

// One of the three parallel files, with its whole records.
struct ParallelFile {
    platform::File* file;
    std::size_t size;
    const char* name;
    std::int64_t records = 0;
};

void cut_records(ParallelFile& p, std::int64_t records) {
    if (!platform::truncate_file(p.file, records * static_cast<std::int64_t>(p.size))) write_failed(p.name);
    p.records = records;
}

// MSGHDR.BBS could not be read or positioned: why on standard error, then
// the message with exit code 28.
[[noreturn]] void header_file_failed(const std::string& reason) {
    report_failure(base_path("msghdr.bbs"), reason);
    fatal(28, "Unable to reseek to msgheader!\n");
}

[[noreturn]] void header_file_failed() { header_file_failed(platform::last_error_text()); }

MsgHdrRecord read_header_at(std::int64_t index) { return decode_msg_hdr(read_header_bytes(index)); }

// The index records the board's editors keep for a header.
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

// Puts right what an add cut short (by a kill, a full disk) leaves, and
// brings the two index files in line with the headers. The headers are the
// messages: an add writes its text blocks, then the header, the recipient
// index and the index record, and counts the message in MSGINFO.BBS last.
// So a cut-short add leaves at most one header numbered one above
// highMsgNum, the index records written after it, unused text blocks at
// the end of MSGTXT.BBS, and partial records. That header is dropped (its
// stored message is still in the gateway folder and is tossed again); no
// other header ever is. Index records are cut or derived to match the
// headers, and the text file is cut back to the last block a header uses,
// which gives back the space of a failed add. MSGINFO.BBS is never changed.
// It runs before the first message of a run is added; a base that is only
// read is left as it is. Returns true when anything was changed.
bool repair_msgbase() {
    bool repaired = false;
    ParallelFile hdr{hdrFile, msgHdrSize, "MSGHDR.BBS"};
    ParallelFile toIdx{toIdxFile, msgToIdxSize, "MSGTOIDX.BBS"};
    ParallelFile idx{idxFile, msgIdxSize, "MSGIDX.BBS"};
    ParallelFile* parallel[] = {&hdr, &toIdx, &idx};

    // Partial records at the ends.
    for (ParallelFile* p : parallel) {
        const std::int64_t length = platform::file_length(p->file);
        if (length < 0) write_failed(p->name);
        p->records = length / static_cast<std::int64_t>(p->size);
        if (length % static_cast<std::int64_t>(p->size) != 0) {
            cut_records(*p, p->records);
            repaired = true;
        }
    }

    // The header of an add that never reached MSGINFO.BBS: what our own add
    // writes, numbered one above highMsgNum. An editor's delete of the
    // highest message lowers highMsgNum too, but marks the header deleted.
    if (hdr.records > 0) {
        const MsgHdrRecord last = read_header_at(hdr.records - 1);
        const auto nextNum = static_cast<std::int16_t>(infoRecord.highMsgNum + 1);
        if (last.msgNum == nextNum && last.board == settings.folderNumber &&
            (last.msgAttr & (waitingBit | deletedBit)) == 0) {
            const std::int64_t records = hdr.records;
            cut_records(hdr, records - 1);
            for (ParallelFile* p : {&toIdx, &idx})
                if (p->records == records) cut_records(*p, records - 1);
            repaired = true;
        }
    }

    // Index records beyond the headers describe no message.
    for (ParallelFile* p : {&toIdx, &idx}) {
        if (p->records > hdr.records) {
            cut_records(*p, hdr.records);
            repaired = true;
        }
    }

    // One pass over the headers: the end of the text they use, and the
    // index records that are missing, derived in order.
    // The headers are read in pieces of many records.
    constexpr std::size_t pieceRecords = 512;
    std::vector<std::uint8_t> piece(pieceRecords * msgHdrSize);
    std::size_t inPiece = 0, next = 0;
    std::uint32_t usedBlocks = 0;
    for (std::int64_t i = 0; i < hdr.records; ++i) {
        if (next == inPiece) {
            inPiece = read_headers(i, hdr.records, piece);
            next = 0;
        }
        const MsgHdrRecord header = decode_msg_hdr(header_bytes_in(piece, next++));
        if (header.numBlocks > 0)
            usedBlocks = std::max<std::uint32_t>(usedBlocks, std::uint32_t{header.startBlock} + header.numBlocks);
        if (i >= toIdx.records) {
            write_record(toIdxFile, encode_msg_to_idx(recipient_index_of(header)), "MSGTOIDX.BBS");
            repaired = true;
        }
        if (i >= idx.records) {
            write_record(idxFile, encode_msg_idx(index_of(header)), "MSGIDX.BBS");
            repaired = true;
        }
    }
    toIdx.records = idx.records = hdr.records;

    // Text blocks behind the last used one belong to no message. A file
    // shorter than its headers claim (cut short by a crash or a copy) is
    // made up with empty blocks to the end of the last block claimed, so
    // that no new text is ever written where a header already points.
    const std::int64_t textLength = platform::file_length(txtFile);
    if (textLength < 0) write_failed("MSGTXT.BBS");
    const std::int64_t usedLength = static_cast<std::int64_t>(usedBlocks) * static_cast<std::int64_t>(msgTxtSize);
    if (textLength > usedLength) {
        if (!platform::truncate_file(txtFile, usedLength)) write_failed("MSGTXT.BBS");
        repaired = true;
    } else if (textLength < usedLength) {
        const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(usedLength - textLength), 0);
        append_record(txtFile, zeros, "MSGTXT.BBS");
        repaired = true;
    }
    count_base();
    return repaired;
}

}  // namespace

MsgInfoRecord decode_msg_info(const MsgInfoBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgInfoRecord r;
    r.lowMsgNum = in.i16();
    r.highMsgNum = in.i16();
    r.totalMsgs = in.i16();
    for (std::int16_t& count : r.boardMsgs) count = in.i16();
    return r;
}

MsgInfoBytes encode_msg_info(const MsgInfoRecord& record) {
    MsgInfoBytes bytes{};
    put_msg_info(record, bytes);
    return bytes;
}

MsgIdxRecord decode_msg_idx(const MsgIdxBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgIdxRecord r;
    r.msgNum = in.i16();
    r.board = in.u8();
    return r;
}

MsgIdxBytes encode_msg_idx(const MsgIdxRecord& record) {
    MsgIdxBytes bytes{};
    put_msg_idx(record, bytes);
    return bytes;
}

MsgToIdxRecord decode_msg_to_idx(const MsgToIdxBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgToIdxRecord r;
    in.pstring(r.toName);
    return r;
}

MsgToIdxBytes encode_msg_to_idx(const MsgToIdxRecord& record) {
    MsgToIdxBytes bytes{};
    put_msg_to_idx(record, bytes);
    return bytes;
}

MsgHdrRecord decode_msg_hdr(const MsgHdrBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgHdrRecord r;
    r.msgNum = in.i16();
    r.prevReply = in.i16();
    r.nextReply = in.i16();
    r.timesRead = in.i16();
    r.startBlock = in.u16();
    r.numBlocks = in.u16();
    r.destNet = in.i16();
    r.destNode = in.i16();
    r.origNet = in.i16();
    r.origNode = in.i16();
    r.destZone = in.u8();
    r.origZone = in.u8();
    r.cost = in.i16();
    r.msgAttr = in.u8();
    r.netAttr = in.u8();
    r.board = in.u8();
    in.pstring(r.postTime);
    in.pstring(r.postDate);
    in.pstring(r.whoTo);
    in.pstring(r.whoFrom);
    in.pstring(r.subject);
    return r;
}

MsgHdrBytes encode_msg_hdr(const MsgHdrRecord& record) {
    MsgHdrBytes bytes{};
    put_msg_hdr(record, bytes);
    return bytes;
}

MsgTxtBlock decode_msg_txt(const MsgTxtBytes& bytes) {
    ByteReader in{bytes.data()};
    MsgTxtBlock b;
    b.length = in.u8();
    in.chars(b.text);
    return b;
}

MsgTxtBytes encode_msg_txt(const MsgTxtBlock& block) {
    MsgTxtBytes bytes{};
    put_msg_txt(block, bytes);
    return bytes;
}

void map_attributes(std::uint16_t attribute, std::uint8_t& msgAttr, std::uint8_t& netAttr) {
    struct Mapping { std::uint16_t bit; bool toMsgAttr; std::uint8_t sets; };
    static constexpr Mapping mappings[] = {
        {attr::privateMsg, true, 0x08},      {attr::crash, false, 0x08},      {attr::received, true, 0x10},
        {attr::sent, false, 0x02},           {attr::fileAttached, false, 0x04}, {attr::killSent, false, 0x01},
        {attr::receiptRequest, false, 0x10}, {attr::isReceipt, false, 0x40},  {attr::auditRequest, false, 0x20},
    };
    msgAttr = 0;
    netAttr = 0;
    for (const Mapping& m : mappings)
        if (attribute & m.bit) (m.toMsgAttr ? msgAttr : netAttr) |= m.sets;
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
    infoRecord = decode_msg_info(image);

    count_base();
    baseChecked = false;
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

void access_header(std::int16_t index) {
    // Offsets are formed in 32 bits: record 20000 lies past 64 KiB.
    const std::int32_t offset = static_cast<std::int32_t>(index) * static_cast<std::int32_t>(msgHdrSize);
    if (offset < 0) {
        platform::seek_to(hdrFile, offset);  // for the reason
        header_file_failed();
    }
    if (!platform::write_at(hdrFile, offset, encode_msg_hdr(hdrRecord))) {
        report_failure(base_path("msghdr.bbs"));
        fatal(29, "Can't update header file record message %d!\n", index);
    }
}

void rewrite_to_index(std::int16_t index, std::string_view name) {
    const std::int32_t offset = static_cast<std::int32_t>(index) * static_cast<std::int32_t>(msgToIdxSize);
    set_pstring(toIdxRecord.toName, name);
    if (offset >= 0 && platform::write_at(toIdxFile, offset, encode_msg_to_idx(toIdxRecord))) return;
    report_failure(base_path("msgtoidx.bbs"));
    fatal(28, "Unable to reseek to msgtoidx!\n");
}

bool fits_empty_msgbase(std::int64_t textLength) {
    const std::int64_t blocks = blocks_for(textLength);
    return blocks <= maxBlocksPerMessage && blocks <= static_cast<std::int64_t>(maxTextBlocks);
}

void sync_msgbase() {
    const struct { platform::File* file; const char* name; } files[] = {
        {txtFile, "MSGTXT.BBS"}, {hdrFile, "MSGHDR.BBS"}, {toIdxFile, "MSGTOIDX.BBS"},
        {idxFile, "MSGIDX.BBS"}, {infoFile, "MSGINFO.BBS"}};
    for (const auto& f : files)
        if (!platform::sync_file(f.file)) write_failed(f.name);
}

void check_msgbase() {
    if (baseChecked) return;
    baseChecked = true;
    if (repair_msgbase()) std::printf("Warning: message base was repaired!\n");
}

void plan_add(std::int64_t textLength, const MsgHeader& header) {
    if (settings.folderNumber < 1 || settings.folderNumber > 200)
        fatal(17, "SYSTEM EXCEPTION at point 1 occured!\n");
    check_msgbase();
    const std::int16_t boardCount = infoRecord.boardMsgs[settings.folderNumber - 1];

    // Refuse a message the 16-bit fields cannot hold before anything is
    // written: a wrapped block number or count would point into another
    // message's data.
    const std::int64_t blocksNeeded = blocks_for(textLength);
    if (infoRecord.highMsgNum >= maxCount || infoRecord.totalMsgs >= maxCount || boardCount >= maxCount ||
        headerRecords >= maxRecords || textBlocks >= maxTextBlocks ||
        textBlocks + blocksNeeded > maxTextBlocks || blocksNeeded > maxBlocksPerMessage)
        fatal(18, "ERROR: Message base is full, message not added!\n");

    hdrRecord = MsgHdrRecord{};
    hdrRecord.msgNum = static_cast<std::int16_t>(infoRecord.highMsgNum + 1);
    hdrRecord.prevReply = header.replyTo;
    hdrRecord.nextReply = header.nextReply;
    hdrRecord.startBlock = freeBlock;
    hdrRecord.numBlocks = static_cast<std::uint16_t>(blocksNeeded);
    hdrRecord.destNet = header.destNet;
    hdrRecord.destNode = header.destNode;
    hdrRecord.origNet = header.origNet;
    hdrRecord.origNode = header.origNode;
    hdrRecord.destZone = static_cast<std::uint8_t>(header.destZone & 0xFF);
    hdrRecord.origZone = static_cast<std::uint8_t>(header.origZone & 0xFF);
    map_attributes(header.attribute, hdrRecord.msgAttr, hdrRecord.netAttr);
    hdrRecord.board = static_cast<std::uint8_t>(settings.folderNumber);
    date_to_post(header.dateTime, hdrRecord.postDate, hdrRecord.postTime);
    set_pstring(hdrRecord.whoTo, field_text(header.toUserName));
    set_pstring(hdrRecord.whoFrom, field_text(header.fromUserName));
    set_pstring(hdrRecord.subject, field_text(header.subject));
}

void add_to_msgbase(std::string_view text, const MsgHeader& header) {
    // The text first, all its blocks with one write: 255 characters a
    // block; the last block counts one zero byte behind its text as a
    // character. The message counts only when MSGINFO.BBS is written last,
    // so a run cut short anywhere leaves at worst unused blocks and records
    // that the next run drops.
    std::vector<std::uint8_t> blocks(std::size_t{hdrRecord.numBlocks} * msgTxtSize, 0);
    for (std::size_t b = 0, at = 0; at < text.size(); ++b, at += txtBlock.text.size()) {
        const std::size_t count = std::min(txtBlock.text.size(), text.size() - at);
        std::uint8_t* block = blocks.data() + b * msgTxtSize;
        block[0] = static_cast<std::uint8_t>(count == txtBlock.text.size() ? count : count + 1);
        std::copy_n(text.data() + at, count, block + 1);
    }
    append_record(txtFile, blocks, "MSGTXT.BBS");
    freeBlock = static_cast<std::uint16_t>(freeBlock + hdrRecord.numBlocks);
    textBlocks += hdrRecord.numBlocks;

    append_record(hdrFile, encode_msg_hdr(hdrRecord), "MSGHDR.BBS");
    set_pstring(toIdxRecord.toName, field_text(header.toUserName));
    append_record(toIdxFile, encode_msg_to_idx(toIdxRecord), "MSGTOIDX.BBS");
    idxRecord.msgNum = hdrRecord.msgNum;
    idxRecord.board = hdrRecord.board;
    append_record(idxFile, encode_msg_idx(idxRecord), "MSGIDX.BBS");
    ++headerRecords;

    infoRecord.highMsgNum = hdrRecord.msgNum;
    ++infoRecord.totalMsgs;
    ++infoRecord.boardMsgs[settings.folderNumber - 1];
    if (!platform::write_at(infoFile, 0, encode_msg_info(infoRecord))) write_failed("MSGINFO.BBS");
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
    image.info = read_info_bytes();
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

std::int64_t header_records() {
    const std::int64_t length = platform::file_length(hdrFile);
    if (length < 0) write_failed("MSGHDR.BBS");
    return length / static_cast<std::int64_t>(msgHdrSize);
}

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

void write_header_bytes(std::int64_t index, const MsgHdrBytes& bytes) {
    if (!platform::write_at(hdrFile, index * static_cast<std::int64_t>(msgHdrSize), bytes)) {
        report_failure(base_path("msghdr.bbs"));
        fatal(29, "Can't update header file record message %d!\n", static_cast<int>(index));
    }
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
