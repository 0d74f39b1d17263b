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
std::string lower_base_path(const char* fileName) {
    std::string name = fileName;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return base_path(name.c_str());
}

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

// Reads the header records from index on into piece, as many as fit and
// the file's length says are there (records in all); returns how many. A
// header the length says is there but that can't be read ends the process,
// since nothing may be derived from, or cut on the strength of, a header
// that was never seen.
std::size_t read_headers_at(std::int64_t index, std::int64_t records, std::vector<std::uint8_t>& piece) {
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::int64_t>(records - index, static_cast<std::int64_t>(piece.size() / msgHdrSize)));
    const std::size_t wanted = count * msgHdrSize;
    if (platform::read_at(hdrFile, index * static_cast<std::int64_t>(msgHdrSize), std::span(piece.data(), wanted)) !=
        wanted) {
        if (platform::read_failed(hdrFile))
            report_failure(base_path("msghdr.bbs"));
        else
            report_failure(base_path("msghdr.bbs"), "a header record could not be read");
        fatal(28, "Unable to reseek to msgheader!\n");
    }
    return count;
}

MsgHdrRecord header_in(const std::vector<std::uint8_t>& piece, std::size_t r) {
    MsgHdrBytes image{};
    std::copy_n(piece.data() + r * msgHdrSize, msgHdrSize, image.begin());
    return decode_msg_hdr(image);
}

MsgHdrRecord read_header_at(std::int64_t index) {
    std::vector<std::uint8_t> piece(msgHdrSize);
    read_headers_at(index, index + 1, piece);
    return header_in(piece, 0);
}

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
            inPiece = read_headers_at(i, hdr.records, piece);
            next = 0;
        }
        const MsgHdrRecord header = header_in(piece, next++);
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
    // Reading is followed by appending: position the file between the two.
    if (!platform::seek_to(hdrFile, hdr.records * static_cast<std::int64_t>(msgHdrSize))) {
        report_failure(base_path("msghdr.bbs"));
        fatal(28, "Unable to reseek to msgheader!\n");
    }

    // Text blocks behind the last used one belong to no message; a base
    // whose headers point past its end keeps all it has. New text starts
    // at a whole block.
    const std::int64_t textLength = platform::file_length(txtFile);
    if (textLength < 0) write_failed("MSGTXT.BBS");
    const std::int64_t usedLength = static_cast<std::int64_t>(usedBlocks) * static_cast<std::int64_t>(msgTxtSize);
    if (textLength > usedLength) {
        if (!platform::truncate_file(txtFile, usedLength)) write_failed("MSGTXT.BBS");
        repaired = true;
    } else if (textLength % static_cast<std::int64_t>(msgTxtSize) != 0) {
        // The length is not negative here: the partial block is 1..255 bytes.
        const auto partial = static_cast<std::size_t>(textLength % static_cast<std::int64_t>(msgTxtSize));
        const std::vector<std::uint8_t> zeros(msgTxtSize - partial, 0);
        write_record(txtFile, zeros, "MSGTXT.BBS");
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

void reopen_msgbase() {
    platform::close_file(infoFile);
    platform::close_file(idxFile);
    platform::close_file(toIdxFile);
    platform::close_file(hdrFile);
    platform::close_file(txtFile);
    open_msgbase(false);
}

bool access_header(std::int16_t index, bool readMode) {
    // Offsets are formed in 32 bits: record 20000 lies past 64 KiB.
    const std::int32_t offset = static_cast<std::int32_t>(index) * static_cast<std::int32_t>(msgHdrSize);
    if (offset < 0) {
        platform::seek_to(hdrFile, offset);  // for the reason
        report_failure(base_path("msghdr.bbs"));
        fatal(28, "Unable to reseek to msgheader!\n");
    }
    if (readMode) {
        MsgHdrBytes image{};
        if (platform::read_at(hdrFile, offset, image) != msgHdrSize) return false;
        hdrRecord = decode_msg_hdr(image);
        return true;
    }
    if (!platform::write_at(hdrFile, offset, encode_msg_hdr(hdrRecord))) {
        report_failure(base_path("msghdr.bbs"));
        fatal(29, "Can't update header file record message %d!\n", index);
    }
    return true;
}

bool rewrite_to_index(std::int16_t index, std::string_view name) {
    const std::int32_t offset = static_cast<std::int32_t>(index) * static_cast<std::int32_t>(msgToIdxSize);
    if (offset < 0) {
        platform::seek_to(toIdxFile, offset);  // for the reason
        report_failure(base_path("msgtoidx.bbs"));
        fatal(28, "Unable to reseek to msgtoidx!\n");
    }
    set_pstring(toIdxRecord.toName, name);
    if (platform::write_at(toIdxFile, offset, encode_msg_to_idx(toIdxRecord))) return true;
    report_failure(base_path("msgtoidx.bbs"));
    return false;
}

bool read_txt_block() {
    MsgTxtBytes image{};
    if (platform::read_bytes(txtFile, image) != msgTxtSize) return false;
    txtBlock = decode_msg_txt(image);
    return true;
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

namespace {

// Appends a record with one write straight to the system.
void append_record(platform::File* file, std::span<const std::uint8_t> bytes, const char* fileName) {
    if (!platform::write_through(file, bytes)) write_failed(fileName);
}

}  // namespace

bool add_to_msgbase(const StoredText& text, const MsgHeader& header) {
    if (settings.folderNumber < 1 || settings.folderNumber > 200)
        fatal(17, "SYSTEM EXCEPTION at point 1 occured!\n");
    std::int16_t& boardCount = infoRecord.boardMsgs[settings.folderNumber - 1];
    if (!baseChecked) {
        baseChecked = true;
        if (repair_msgbase()) std::printf("Warning: message base was repaired!\n");
    }

    // Refuse a message the 16-bit fields cannot hold before anything is
    // written: a wrapped block number or count would point into another
    // message's data.
    const std::int64_t blocksNeeded = blocks_for(text.length - text.start);
    if (infoRecord.highMsgNum >= maxCount || infoRecord.totalMsgs >= maxCount || boardCount >= maxCount ||
        headerRecords >= maxRecords || textBlocks >= maxTextBlocks ||
        textBlocks + blocksNeeded > maxTextBlocks || blocksNeeded > maxBlocksPerMessage)
        fatal(18, "ERROR: Message base is full, message not added!\n");

    // The text first: its blocks are appended, many with one write. The
    // message counts only when MSGINFO.BBS is written last, so a run cut
    // short anywhere leaves at worst unused blocks and records that the
    // first add of the next run drops.
    constexpr std::size_t pieceBlocks = 256;
    std::vector<std::uint8_t> out;
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(blocksNeeded), pieceBlocks) * msgTxtSize);
    std::uint16_t blocks = 0;
    std::size_t k = 0;
    const auto put_block = [&] {
        const MsgTxtBytes image = encode_msg_txt(txtBlock);
        out.insert(out.end(), image.begin(), image.end());
        ++blocks;
        if (out.size() >= pieceBlocks * msgTxtSize) {
            append_record(txtFile, out, "MSGTXT.BBS");
            out.clear();
        }
    };
    const auto take = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t count = std::min(bytes.size(), txtBlock.text.size() - k);
            bytes.copy(txtBlock.text.data() + k, count);
            bytes.remove_prefix(count);
            k += count;
            if (k == txtBlock.text.size()) {
                txtBlock.length = 255;
                put_block();
                k = 0;
            }
        }
    };
    take(text.held);
    bool readFailed = false;
    if (!text.whole) {
        // The rest of a large message in pieces, to the end of the file.
        std::vector<std::uint8_t> piece(65536);
        for (std::int64_t offset = text.start + static_cast<std::int64_t>(text.held.size());;) {
            const std::size_t got = platform::read_at(text.file, offset, piece);
            take(std::string_view(reinterpret_cast<const char*>(piece.data()), got));
            if (platform::read_failed(text.file)) {
                readFailed = true;
                break;
            }
            if (got < piece.size()) break;
            offset += static_cast<std::int64_t>(got);
        }
    }
    if (k > 0 && !readFailed) {
        // The last block counts one zero byte behind its text as a character.
        txtBlock.length = static_cast<std::uint8_t>(k + 1);
        for (std::size_t i = k; i < txtBlock.text.size(); ++i) txtBlock.text[i] = '\0';
        put_block();
    }
    if (readFailed)
        blocks = static_cast<std::uint16_t>(blocks - out.size() / msgTxtSize);  // those never written
    else if (!out.empty())
        append_record(txtFile, out, "MSGTXT.BBS");
    const std::uint16_t startBlock = freeBlock;
    if (readFailed) {
        // Nothing counts; the blocks written are given back at once, so
        // the next message starts where this one would have.
        if (!platform::truncate_file(txtFile, static_cast<std::int64_t>(textBlocks) * msgTxtSize)) {
            freeBlock = static_cast<std::uint16_t>(freeBlock + blocks);
            textBlocks += blocks;
        }
        return false;
    }
    freeBlock = static_cast<std::uint16_t>(freeBlock + blocks);
    textBlocks += blocks;

    const std::int16_t msgNum = static_cast<std::int16_t>(infoRecord.highMsgNum + 1);

    hdrRecord = MsgHdrRecord{};
    hdrRecord.msgNum = msgNum;
    hdrRecord.prevReply = header.replyTo;
    hdrRecord.nextReply = header.nextReply;
    hdrRecord.startBlock = startBlock;
    hdrRecord.numBlocks = blocks;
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
    append_record(hdrFile, encode_msg_hdr(hdrRecord), "MSGHDR.BBS");

    set_pstring(toIdxRecord.toName, field_text(header.toUserName));
    append_record(toIdxFile, encode_msg_to_idx(toIdxRecord), "MSGTOIDX.BBS");

    idxRecord.msgNum = msgNum;
    idxRecord.board = static_cast<std::uint8_t>(settings.folderNumber);
    append_record(idxFile, encode_msg_idx(idxRecord), "MSGIDX.BBS");
    ++headerRecords;

    infoRecord.highMsgNum = msgNum;
    ++infoRecord.totalMsgs;
    ++boardCount;
    if (!platform::write_at(infoFile, 0, encode_msg_info(infoRecord))) write_failed("MSGINFO.BBS");
    return true;
}
