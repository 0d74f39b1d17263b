// A look at the message base that changes nothing: the five files opened
// for reading only, each read whole, and what does not agree among them
// told as lines for the sysop. Nothing is repaired, made or locked here.
#include <algorithm>
#include <cstdint>
#include <map>

#include "config/config.h"
#include "msgbase/base_files.h"

namespace {

// One base file as found: its path (in the spelling it has), its length
// and, unless only the length is wanted, its bytes.
struct FoundFile {
    // Set for a missing file too, then with the name in small letters, so that a fault or a note
    // can always name it.
    std::string path;
    bool exists = false;
    // With lengthOnly it means no more than that the length was obtained.
    bool read = false;  // opened and read to its end
    std::int64_t length = 0;
    // To be used only when read is true: a failed read can leave them partly filled, and
    // lengthOnly leaves them empty.
    std::vector<std::uint8_t> bytes;
};

// Ends in one of three states: missing, which is left to the caller to tell; there but not read,
// with a fault already added; or read. Callers test exists and read, and need not tell a failed
// read again.
FoundFile read_base_file(const char* name, BaseFindings& findings, bool lengthOnly = false) {
    FoundFile f;
    const std::string spelling = platform::existing_name(settings.raDir, name);
    f.path = settings.raDir + (spelling.empty() ? std::string(name) : spelling);
    if (spelling.empty()) return f;
    f.exists = true;
    platform::File* file = platform::open_file(f.path, "rb");
    if (file == nullptr) {
        findings.faults.push_back(f.path + ": can't be opened for reading: " + platform::last_error_text());
        return f;
    }
    const std::int64_t length = platform::file_length(file);
    // A negative length stands for a failure and is kept out of the field, which is later
    // converted to an unsigned number.
    f.length = length > 0 ? length : 0;
    if (lengthOnly || length < 0) {
        platform::close_file(file);
        f.read = length >= 0;
        if (length < 0) findings.faults.push_back(f.path + ": can't be read: " + platform::last_error_text());
        return f;
    }
    f.bytes.resize(static_cast<std::size_t>(length));
    const std::size_t got = platform::read_at(file, 0, f.bytes);
    // Fewer bytes than the length promised count as a failure even without a read error, so no
    // record is ever decoded from the zeros that resize left.
    if (got != f.bytes.size() || platform::read_failed(file)) {
        findings.faults.push_back(f.path + ": can't be read: " + platform::last_error_text());
        platform::close_file(file);
        return f;
    }
    platform::close_file(file);
    f.read = true;
    return f;
}

// Copies record index out of the bytes, N being the record size: with the 3 bytes of an index
// record, record 2 is bytes 6 to 8. Nothing checks the range, so index must lie below the count
// whole_records gave.
template <std::size_t N>
std::array<std::uint8_t, N> record_at(const FoundFile& f, std::size_t index) {
    std::array<std::uint8_t, N> image{};
    std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(index * N), N, image.begin());
    return image;
}

// Whole records of a file, and a fault for a partial one at its end.
std::size_t whole_records(const FoundFile& f, std::size_t size, BaseFindings& findings) {
    // For example, 10 bytes of 3-byte records are 3 whole records and 1 byte over. The partial one
    // is told but not counted.
    const std::size_t over = f.bytes.size() % size;
    if (over != 0)
        findings.faults.push_back(f.path + ": ends in a partial record of " + std::to_string(over) +
                                  " bytes: a run cuts it off before it adds a message");
    return f.bytes.size() / size;
}

// "1 record", "2 records".
std::string count_of(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// With the lengths equal, a match of the start is a match of the whole.
bool same_name_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

// The index file f against the headers: its count and, where both have a
// record, each record against what its header gives.
template <std::size_t N, typename Same>
void compare_index(const FoundFile& f, std::size_t size, const std::vector<MsgHdrRecord>& headers, Same same,
                   const std::string& headerPath, BaseFindings& findings) {
    // Nothing to compare, and the reason is told elsewhere: a fault when the read failed, a note
    // when the file is missing.
    if (!f.read) return;
    const std::size_t records = whole_records(f, size, findings);
    if (records != headers.size())
        findings.faults.push_back(f.path + ": " + count_of(records, "record") + ", " + headerPath + " has " +
                                  std::to_string(headers.size()) +
                                  ": a run brings it in line with the headers before it adds a message");
    std::size_t differ = 0, first = 0;
    // Stops at the shorter of the two; the surplus on either side is already told by the count
    // above.
    for (std::size_t i = 0; i < std::min(records, headers.size()); ++i) {
        if (same(record_at<N>(f, i), headers[i])) continue;
        if (differ++ == 0) first = i;
    }
    // A run's repair cuts surplus index records and appends missing ones but rewrites none in
    // place, so a differing record would stay. That is why this line sends the sysop to the
    // board's tools.
    if (differ > 0)
        findings.faults.push_back(f.path + ": " + count_of(differ, "record") +
                                  (differ == 1 ? " differs from its header" : " differ from their headers") +
                                  ", the first record " + std::to_string(first) +
                                  ": rebuild the index files with the board's tools");
}

}  // namespace

// Gives at most two lines, one for text past the end and one for shared blocks, each with a count
// and the first record concerned. The position in headers becomes the claim's index, so the caller
// must pass them in file order from record 0.
std::vector<std::string> text_claim_lines(const std::vector<MsgHdrRecord>& headers, std::uint64_t blocksInFile,
                                          const std::string& headerPath) {
    std::vector<TextClaim> claims;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const MsgHdrRecord& h = headers[i];
        // A deleted message's blocks are no one's.
        if ((h.msgAttr & deletedBit) != 0 || h.numBlocks == 0) continue;
        // The end is the block after the last one, formed in 32 bits: start 65000 with 1000 blocks
        // ends at 66000, where 16 bits would wrap to 464.
        claims.push_back({static_cast<std::int64_t>(i), h.startBlock, std::uint32_t{h.startBlock} + h.numBlocks});
    }
    // A count too large for 32 bits is held at the maximum instead of wrapping to a small one.
    // Claims end at 131070 at the latest, so this changes no comparison.
    const auto fileBlocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocksInFile, UINT32_MAX));
    std::size_t past = 0, shared = 0;
    const TextClaimFault* firstPast = nullptr;
    const TextClaimFault* firstShared = nullptr;
    // The faults come back sorted by index, so the first of each kind met below is the lowest
    // record. The two pointers point into this vector, which must outlive them.
    const std::vector<TextClaimFault> faults = claim_faults(std::move(claims), fileBlocks);
    for (const TextClaimFault& f : faults) {
        // All other kinds count as past the end. A claim that both runs past the end and shares a
        // block has only the first fault, since fault_of tests the ends before sharing.
        if (f.fault == ClaimFault::shared) {
            if (shared++ == 0) firstShared = &f;
        } else if (past++ == 0) {
            firstPast = &f;
        }
    }
    std::vector<std::string> lines;
    if (past > 0)
        lines.push_back(headerPath + ": " + count_of(past, "record") + (past == 1 ? " claims" : " claim") +
                        " text past the end of msgtxt.bbs (" + std::to_string(blocksInFile) +
                        " blocks), the first record " + std::to_string(firstPast->index) +
                        ": its text is not all there");
    if (shared > 0)
        lines.push_back(headerPath + ": " + count_of(shared, "record") + (shared == 1 ? " claims" : " claim") +
                        " text blocks another record claims too, the first record " +
                        std::to_string(firstShared->index) + ", with record " + std::to_string(firstShared->other) +
                        ": one of them shows the other's text");
    return lines;
}

BaseFindings look_at_msgbase() {
    BaseFindings findings;
    const FoundFile info = read_base_file("msginfo.bbs", findings);
    const FoundFile idx = read_base_file("msgidx.bbs", findings);
    const FoundFile toIdx = read_base_file("msgtoidx.bbs", findings);
    const FoundFile hdr = read_base_file("msghdr.bbs", findings);
    // Only the number of blocks matters here, so the text itself is not read.
    const FoundFile txt = read_base_file("msgtxt.bbs", findings, true);

    bool infoWhole = false;
    MsgInfoRecord counters;
    if (!info.exists) {
        findings.faults.push_back(info.path + ": missing: a run ends with code 16 (a new message base needs a "
                                              "msginfo.bbs of 406 zero bytes)");
    } else if (info.read && info.bytes.size() < msgInfoSize) {
        findings.faults.push_back(info.path + ": shorter than its 406 bytes: a run ends with code 19");
    } else if (info.read) {
        // Bytes after the record are ignored, as when a run opens the base. The counters may be
        // used only once infoWhole is set.
        counters = decode_msg_info(record_at<msgInfoSize>(info, 0));
        infoWhole = true;
    }
    // The info file is left out: a run makes the other four when they are missing, but not that
    // one, so its absence is a fault above.
    for (const FoundFile* f : {&idx, &toIdx, &hdr, &txt})
        if (!f->exists) findings.notes.push_back(f->path + ": missing: a run makes it");

    std::vector<MsgHdrRecord> headers;
    if (hdr.read) {
        const std::size_t records = whole_records(hdr, msgHdrSize, findings);
        headers.reserve(records);
        for (std::size_t i = 0; i < records; ++i) headers.push_back(decode_msg_hdr(record_at<msgHdrSize>(hdr, i)));
    }
    // Without the headers each check below would compare against an empty list and tell faults
    // that aren't there. A missing header file is different: it goes on as a base with no
    // messages.
    if (hdr.exists && !hdr.read) return findings;

    compare_index<msgIdxSize>(
        idx, msgIdxSize, headers,
        [](const MsgIdxBytes& bytes, const MsgHdrRecord& h) {
            // For a deleted header index_of gives number -1 and keeps the board, so that is what
            // the record must hold.
            const MsgIdxRecord got = decode_msg_idx(bytes), want = index_of(h);
            return got.msgNum == want.msgNum && got.board == want.board;
        },
        hdr.path, findings);
    compare_index<msgToIdxSize>(
        toIdx, msgToIdxSize, headers,
        [](const MsgToIdxBytes& bytes, const MsgHdrRecord& h) {
            // For a deleted header the expected name is "* Deleted *". Letter case is ignored.
            return same_name_nocase(pstring_text(decode_msg_to_idx(bytes).toName),
                                    pstring_text(recipient_index_of(h).toName));
        },
        hdr.path, findings);

    // The header an add cut short leaves, which MSGINFO.BBS does not count
    // (as the repair before a run's first add tells it).
    std::size_t counted = headers.size();
    if (infoWhole && !headers.empty()) {
        const MsgHdrRecord& last = headers.back();
        // The same test as in repair_msgbase, and the two must stay alike, or this would announce
        // a drop that a run doesn't make. With highMsgNum 120, a last header numbered 121 on this
        // folder's board, neither waiting nor deleted, is such an add.
        if (last.msgNum == static_cast<std::int16_t>(counters.highMsgNum + 1) && last.board == settings.folderNumber &&
            (last.msgAttr & (waitingBit | deletedBit)) == 0) {
            // Lowered first, so that it is also the index of the dropped record: of 10 headers, 9
            // remain and record 9 goes.
            --counted;
            findings.faults.push_back(hdr.path + ": record " + std::to_string(counted) + ", message " +
                                      std::to_string(last.msgNum) +
                                      ", is an add cut short: a run drops it before it adds a message, and "
                                      "tosses its stored message again");
        }
    }

    if (infoWhole) {
        std::int32_t active = 0;
        // Entry 0 is board 1, as in boardMsgs.
        std::array<std::int32_t, 200> onBoard{};
        const MsgHdrRecord* highest = nullptr;
        const MsgHdrRecord* lowest = nullptr;
        std::size_t highestAt = 0, lowestAt = 0;
        for (std::size_t i = 0; i < counted; ++i) {
            const MsgHdrRecord& h = headers[i];
            if ((h.msgAttr & deletedBit) != 0) continue;
            ++active;
            // A board byte of 0 or above 200 has no entry; such a message counts in the total
            // only.
            if (h.board >= 1 && h.board <= 200) ++onBoard[h.board - 1u];
            // The strict comparison keeps the first record when several carry the same number.
            if (highest == nullptr || h.msgNum > highest->msgNum) highest = &h, highestAt = i;
            if (lowest == nullptr || h.msgNum < lowest->msgNum) lowest = &h, lowestAt = i;
        }
        if (counters.totalMsgs != active)
            findings.faults.push_back(info.path + ": totalMsgs is " + std::to_string(counters.totalMsgs) +
                                      ", the headers hold " + std::to_string(active) + " messages");
        std::size_t boards = 0, firstBoard = 0;
        for (std::size_t b = 0; b < 200; ++b)
            if (counters.boardMsgs[b] != onBoard[b] && boards++ == 0) firstBoard = b;
        if (boards > 0)
            findings.faults.push_back(info.path + ": the message count of " + std::to_string(boards) + " board" +
                                      (boards == 1 ? "" : "s") + " differs from the headers, the first board " +
                                      std::to_string(firstBoard + 1) + ": " +
                                      std::to_string(counters.boardMsgs[firstBoard]) + " counted, " +
                                      std::to_string(onBoard[firstBoard]) + " held");
        // Only a value that is too low is told. plan_add numbers the next message highMsgNum + 1,
        // so with 50 counted and messages 51 and 52 held, it would give 51 again.
        if (highest != nullptr && counters.highMsgNum < highest->msgNum)
            findings.faults.push_back(info.path + ": highMsgNum is " + std::to_string(counters.highMsgNum) +
                                      ", below message " + std::to_string(highest->msgNum) + " of record " +
                                      std::to_string(highestAt) +
                                      ": a message added next would take a number already given");
        if (lowest != nullptr && counters.lowMsgNum > lowest->msgNum)
            findings.faults.push_back(info.path + ": lowMsgNum is " + std::to_string(counters.lowMsgNum) +
                                      ", above message " + std::to_string(lowest->msgNum) + " of record " +
                                      std::to_string(lowestAt));
    }

    // A number given to two messages that are not deleted.
    std::map<std::int16_t, std::size_t> numbers;
    // Counts each further message with a number already met: three messages with one number make
    // 2.
    std::size_t twice = 0, firstA = 0, firstB = 0;
    std::int16_t firstNumber = 0;
    for (std::size_t i = 0; i < counted; ++i) {
        const MsgHdrRecord& h = headers[i];
        if ((h.msgAttr & deletedBit) != 0) continue;
        // emplace leaves an entry that is already there, so at still gives the first record with
        // that number.
        const auto [at, added] = numbers.emplace(h.msgNum, i);
        if (!added && twice++ == 0) firstA = at->second, firstB = i, firstNumber = h.msgNum;
    }
    if (twice > 0)
        findings.faults.push_back(hdr.path + ": " + count_of(twice, "message number") + " given twice, the first, " +
                                  std::to_string(firstNumber) + ", at records " + std::to_string(firstA) + " and " +
                                  std::to_string(firstB));

    // A missing text file counts as length 0, which puts every claim past its end. When the length
    // could not be had, the fault is already told and the checks are skipped.
    if (txt.read || !txt.exists) {
        const auto textLength = static_cast<std::uint64_t>(txt.length);
        const std::uint64_t blocks = textLength / msgTxtSize;
        // Leaves out the header of an add cut short, so the blocks it points to count as unused,
        // as they do once a run has dropped it.
        const std::vector<MsgHdrRecord> kept(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(counted));
        for (std::string& fault : text_claim_lines(kept, blocks, hdr.path)) findings.faults.push_back(fault);
        // Blocks of deleted messages count here, unlike in text_claim_lines, because the repair
        // also keeps the text up to the last block of any header.
        std::uint64_t usedBlocks = 0;
        for (const MsgHdrRecord& h : kept)
            if (h.numBlocks > 0) usedBlocks = std::max<std::uint64_t>(usedBlocks, std::uint64_t{h.startBlock} + h.numBlocks);
        // Compared in bytes, so a partial block at the end counts too: 10 used blocks of 256 bytes
        // are 2560, and a file of 2600 has 40 to cut.
        if (textLength > usedBlocks * msgTxtSize)
            findings.faults.push_back(txt.path + ": " + std::to_string(textLength - usedBlocks * msgTxtSize) +
                                      " bytes past the last block a header uses: a run cuts them off before it "
                                      "adds a message");
    }
    return findings;
}
