// Adding a stored message to the board as a new message of the base.
#include <algorithm>
#include <vector>

#include "config/config.h"
#include "finish.h"
#include "msgbase/base_files.h"
#include "storedmsg/storedmsg.h"

namespace {

// The most a 16-bit block number, message number or record index can address.
constexpr std::uint32_t maxTextBlocks = 65536;
constexpr std::int16_t maxCount = 32767;
constexpr std::int64_t maxRecords = 32768;
constexpr std::int64_t maxBlocksPerMessage = 65535;  // numBlocks is 16 bits

// The characters of a text block.
constexpr std::size_t perBlock = MsgTxtBlock{}.text.size();

// The text blocks a text of textLength bytes takes, 255 characters a block.
std::int64_t blocks_for(std::int64_t textLength) { return (std::max<std::int64_t>(0, textLength) + 254) / 255; }

}  // namespace

bool fits_empty_msgbase(std::int64_t textLength) {
    const std::int64_t blocks = blocks_for(textLength);
    return blocks <= maxBlocksPerMessage && blocks <= static_cast<std::int64_t>(maxTextBlocks);
}

MsgHdrRecord plan_add(std::int64_t textLength, const MsgHeader& header, AddsAhead& ahead) {
    check_msgbase();
    const MsgInfoRecord info = info_record();
    const std::int64_t boardCount = info.boardMsgs[settings.folderNumber - 1] + ahead.messages;

    // Refuse a message the 16-bit fields cannot hold before anything is
    // written: a wrapped block number or count would point into another
    // message's data.
    const std::int64_t blocksNeeded = blocks_for(textLength);
    const std::int64_t blocks = textBlocks + ahead.blocks;
    if (info.highMsgNum + ahead.messages >= maxCount || info.totalMsgs + ahead.messages >= maxCount ||
        boardCount >= maxCount || headerRecords + ahead.messages >= maxRecords || blocks >= maxTextBlocks ||
        blocks + blocksNeeded > maxTextBlocks || blocksNeeded > maxBlocksPerMessage)
        fatal(18, "ERROR: Message base is full, message not added!\n");

    MsgHdrRecord hdrRecord;
    hdrRecord.msgNum = static_cast<std::int16_t>(info.highMsgNum + ahead.messages + 1);
    hdrRecord.prevReply = header.replyTo;
    hdrRecord.nextReply = header.nextReply;
    hdrRecord.startBlock = static_cast<std::uint16_t>(blocks);
    hdrRecord.numBlocks = static_cast<std::uint16_t>(blocksNeeded);
    ++ahead.messages;
    ahead.blocks += blocksNeeded;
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
    return hdrRecord;
}

namespace {

// Blocks first..first+count-1 of the text: 255 characters a block; the
// last block of the text counts one zero byte behind its text as a
// character, and blocks past the text are empty.
std::vector<std::uint8_t> text_blocks(std::string_view text, std::size_t first, std::size_t count) {
    std::vector<std::uint8_t> blocks(count * msgTxtSize, 0);
    for (std::size_t b = 0, at = first * perBlock; at < text.size() && b < count; ++b, at += perBlock) {
        const std::size_t chars = std::min(perBlock, text.size() - at);
        std::uint8_t* block = blocks.data() + b * msgTxtSize;
        block[0] = static_cast<std::uint8_t>(chars == perBlock ? chars : chars + 1);
        std::copy_n(text.data() + at, chars, block + 1);
    }
    return blocks;
}

// The blocks a text is written in at a time: a large text is never held a
// second time whole.
constexpr std::size_t writePieceBlocks = 4096;

// Whether block is block k of the text as text_blocks makes it.
bool block_holds(const std::uint8_t* block, std::string_view text, std::size_t k) {
    const std::size_t at = std::min(text.size(), k * perBlock);
    const std::size_t count = std::min(perBlock, text.size() - at);
    const std::size_t length = count == 0 ? 0 : count == perBlock ? count : count + 1;
    const auto* chars = reinterpret_cast<const std::uint8_t*>(text.data());
    if (block[0] != length || !std::equal(chars + at, chars + at + count, block + 1)) return false;
    return std::all_of(block + 1 + count, block + msgTxtSize, [](std::uint8_t b) { return b == 0; });
}

// MSGTXT.BBS read forward a piece of many blocks at a time: as many as
// the messages read back claim, up to a megabyte.
class TextReader {
public:
    explicit TextReader(std::int64_t blocks)
        : piece_(static_cast<std::size_t>(std::clamp<std::int64_t>(blocks, 1, maxPieceBlocks)) * msgTxtSize) {}

    // Block b as the file holds it, or nullptr when the file ends before it.
    const std::uint8_t* block(std::int64_t b) {
        const std::int64_t offset = b * static_cast<std::int64_t>(msgTxtSize);
        if (offset < start_ || offset + static_cast<std::int64_t>(msgTxtSize) > start_ + static_cast<std::int64_t>(held_)) {
            start_ = offset;
            held_ = platform::read_at(txtFile, offset, piece_);
        }
        if (held_ < msgTxtSize) return nullptr;
        return piece_.data() + (offset - start_);
    }

private:
    static constexpr std::int64_t maxPieceBlocks = 4096;
    std::vector<std::uint8_t> piece_;
    std::int64_t start_ = 0;
    std::size_t held_ = 0;
};

// Records first.. of a file of records of size bytes, as many as there are
// up to count, with one read.
std::vector<std::uint8_t> records_at(platform::File* file, std::size_t size, std::int64_t first, std::int64_t count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * size);
    bytes.resize(platform::read_at(file, first * static_cast<std::int64_t>(size), bytes));
    return bytes;
}

// Whether record r of what records_at read is bytes.
bool record_holds(const std::vector<std::uint8_t>& read, std::int64_t r, std::span<const std::uint8_t> bytes) {
    const std::size_t at = static_cast<std::size_t>(r) * bytes.size();
    return read.size() >= at + bytes.size() && std::equal(bytes.begin(), bytes.end(), read.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void add_to_msgbase(const MsgHdrRecord& hdrRecord, std::string_view text, const MsgHeader& header) {
    // The text first, its blocks with one write a megabyte. The message
    // counts only when MSGINFO.BBS is written last, so a run cut short
    // anywhere leaves at worst unused blocks and records that the next run
    // drops.
    for (std::size_t first = 0; first < hdrRecord.numBlocks; first += writePieceBlocks) {
        const std::size_t count = std::min<std::size_t>(writePieceBlocks, hdrRecord.numBlocks - first);
        append_record(txtFile, text_blocks(text, first, count), "MSGTXT.BBS");
    }
    freeBlock = static_cast<std::uint16_t>(freeBlock + hdrRecord.numBlocks);
    textBlocks += hdrRecord.numBlocks;

    append_record(hdrFile, encode_msg_hdr(hdrRecord), "MSGHDR.BBS");
    MsgToIdxRecord toIdxRecord;
    set_pstring(toIdxRecord.toName, field_text(header.toUserName));
    append_record(toIdxFile, encode_msg_to_idx(toIdxRecord), "MSGTOIDX.BBS");
    const MsgIdxRecord idxRecord{hdrRecord.msgNum, hdrRecord.board};
    append_record(idxFile, encode_msg_idx(idxRecord), "MSGIDX.BBS");
    ++headerRecords;

    MsgInfoRecord info = info_record();
    info.highMsgNum = hdrRecord.msgNum;
    ++info.totalMsgs;
    ++info.boardMsgs[settings.folderNumber - 1];
    write_info_bytes(encode_msg_info(info));
}


std::vector<bool> holds_added_messages(const std::vector<AddedMessage>& messages) {
    std::vector<bool> whole(messages.size(), false);
    if (messages.empty()) return whole;
    std::int64_t first = messages.front().index, last = first, blocks = 0;
    for (const AddedMessage& m : messages) {
        first = std::min(first, m.index);
        last = std::max(last, m.index);
        blocks += decode_msg_hdr(m.header).numBlocks;
    }
    if (first < 0) return whole;
    const std::int64_t count = last - first + 1;
    const std::vector<std::uint8_t> headers = records_at(hdrFile, msgHdrSize, first, count);
    const std::vector<std::uint8_t> indexes = records_at(idxFile, msgIdxSize, first, count);
    const std::vector<std::uint8_t> recipients = records_at(toIdxFile, msgToIdxSize, first, count);
    TextReader text(blocks);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const AddedMessage& m = messages[i];
        const MsgHdrRecord record = decode_msg_hdr(m.header);
        const std::int64_t r = m.index - first;
        bool holds = blocks_for(static_cast<std::int64_t>(m.text.size())) == record.numBlocks &&
                     record_holds(headers, r, m.header) &&
                     record_holds(indexes, r, encode_msg_idx(index_of(record))) &&
                     record_holds(recipients, r, encode_msg_to_idx(recipient_index_of(record)));
        for (std::size_t k = 0; holds && k < record.numBlocks; ++k) {
            const std::uint8_t* block = text.block(std::int64_t{record.startBlock} + static_cast<std::int64_t>(k));
            holds = block != nullptr && block_holds(block, m.text, k);
        }
        whole[i] = holds;
    }
    return whole;
}
