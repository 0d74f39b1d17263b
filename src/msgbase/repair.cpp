// Putting right what an interrupted add leaves in the message base.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/config.h"
#include "msgbase/base_files.h"

namespace {

// Blocks 0..65535: what a 16-bit block number can address.
constexpr std::uint32_t maxTextBlocks = 65536;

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

}  // namespace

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
// which gives back the space of a failed add, or made up with empty blocks
// to it. MSGINFO.BBS is never changed.
// A batch of this program's that was cut short has been undone or
// finished from the record of work in flight before (recover_in_flight):
// what is left here is an add no record names, another program's or one
// whose record was set aside.
// It runs before the first message a run adds; a run that adds none leaves
// the base as it is. Returns true when anything was changed.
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
        const auto nextNum = static_cast<std::int16_t>(info_record().highMsgNum + 1);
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
    std::uint32_t usedBlocks = 0;     // to the end of the last block a header claims, within the limit
    std::uint32_t claimedBlocks = 0;  // to the end of the last claim that lies within it
    for (std::int64_t i = 0; i < hdr.records; ++i) {
        if (next == inPiece) {
            inPiece = read_headers(i, hdr.records, piece);
            next = 0;
        }
        const MsgHdrRecord header = decode_msg_hdr(header_bytes_in(piece, next++));
        if (header.numBlocks > 0) {
            const std::uint32_t end = std::uint32_t{header.startBlock} + header.numBlocks;
            usedBlocks = std::max(usedBlocks, std::min(end, maxTextBlocks));
            if (end <= maxTextBlocks) claimedBlocks = std::max(claimedBlocks, end);
        }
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
    // that no new text is ever written where a header already points. A
    // claim that reaches past the last block the format allows is no
    // message's text: nothing is made up for it, which would fill the base
    // for good, but the blocks of it the file holds are kept, and a part
    // block at the end is made whole, so that new text starts at a block.
    const std::int64_t textLength = platform::file_length(txtFile);
    if (textLength < 0) write_failed("MSGTXT.BBS");
    const std::int64_t block = static_cast<std::int64_t>(msgTxtSize);
    const std::int64_t usedLength = static_cast<std::int64_t>(usedBlocks) * block;
    const std::int64_t madeUpLength =
        std::max(static_cast<std::int64_t>(claimedBlocks) * block, (textLength + block - 1) / block * block);
    if (textLength > usedLength) {
        if (!platform::truncate_file(txtFile, usedLength)) write_failed("MSGTXT.BBS");
        repaired = true;
    } else if (textLength < madeUpLength) {
        const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(madeUpLength - textLength), 0);
        append_record(txtFile, zeros, "MSGTXT.BBS");
        repaired = true;
    }
    count_base();
    return repaired;
}

void check_msgbase() {
    if (!check_due()) return;
    if (!repair_msgbase()) return;
    std::printf("Warning: message base was repaired!\n");
    // On the disk before a batch records the base as it finds it: a batch
    // undone after a power cut goes back to the base put right.
    if (settings.syncEnabled) sync_msgbase();
}

