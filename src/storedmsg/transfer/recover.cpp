// The start of a transfer run: what a run that died (killed, or cut off by
// a power failure) left in flight is finished, from the record it kept,
// before anything else is done, under the lock. What had been done is
// completed (the original of a message already in the board is let go of,
// a record whose stored message has its number is marked sent); what had
// not is undone or left for the normal toss and export. A record that does
// not match the node as it is (a base restored from a backup, files changed
// by another program since) is set aside with a warning and never acted
// on: the run then goes on as it would without one.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "config/config.h"
#include "finish.h"
#include "msgbase/msgbase.h"
#include "storedmsg/storedmsg.h"
#include "storedmsg/transfer/journal.h"
#include "storedmsg/transfer/transfer.h"

namespace {

// A name the folder's listing gave: never a path.
bool names_a_file(const std::string& name) {
    return name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

// What the gateway folder holds now at the name of a tossed original.
struct Original {
    enum class Is { unchanged, letGo, gone, changed } is = Is::gone;
    MsgHeader header{};  // as it is in the file
    std::string text;    // what follows the header, when unchanged
    platform::FileState state{};  // of the file read
};

// The original the toss read is unchanged when the file at its name has the
// size and the CRC of all its bytes the record names (which a copy or a
// restore keeps, unlike the times of the file); in keep mode one whose
// sender is marked was let go of.
Original original_now(const TossLine& e) {
    Original o;
    const std::string path = settings.networkDir + e.name;
    if (!platform::path_exists(path)) return o;
    o.is = Original::Is::changed;
    platform::MessageOpen how;
    platform::File* file = platform::open_message(path, false, how);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(e.size, msgHeaderSize)) + 1);
    const std::size_t got = file == nullptr ? 0 : platform::read_at(file, 0, bytes);
    const bool read = file != nullptr && !platform::read_failed(file) && got >= msgHeaderSize &&
                      platform::file_state(file, o.state);
    platform::close_file(file);
    if (!read) return o;
    MsgHeaderBytes head{};
    std::copy_n(bytes.begin(), head.size(), head.begin());
    o.header = decode_msg_header(head);
    if (settings.keepInbound && field_text(o.header.fromUserName).starts_with(".")) {
        o.is = Original::Is::letGo;
        return o;
    }
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), got);
    if (static_cast<std::int64_t>(got) != e.size || crc32(content) != e.crc) return o;
    o.is = Original::Is::unchanged;
    o.text.assign(content.substr(msgHeaderSize));
    return o;
}

bool whole_in_base(const TossLine& e, const Original& o) {
    return holds_added_messages({{e.index, e.header, o.text}}).front();
}

void warn_changed(const TossLine& e) {
    std::printf("Warning: %s names %s, which has changed since; left as it is!\n", journal_name().c_str(),
                (settings.networkDir + e.name).c_str());
}

// Why the record is set aside, on standard error.
void tell_aside(const std::string& why) { report_failure(settings.raDir + journal_name(), why); }

MsgInfoBytes advanced(const MsgInfoBytes& before, std::int64_t adds) {
    MsgInfoRecord info = decode_msg_info(before);
    info.highMsgNum = static_cast<std::int16_t>(info.highMsgNum + adds);
    info.totalMsgs = static_cast<std::int16_t>(info.totalMsgs + adds);
    std::int16_t& board = info.boardMsgs[settings.folderNumber - 1];
    board = static_cast<std::int16_t>(board + adds);
    return encode_msg_info(info);
}

// What a header record past the base as the batch found it holds.
enum class Slot {
    whole,   // the header the record names for it
    torn,    // part of it, the rest zeros (pages a power cut lost), or nothing
    foreign  // a header of another program, added behind
};

Slot slot_of(std::size_t j, const MsgHdrBytes& bytes, const std::vector<TossLine>& entries) {
    if (j >= entries.size()) return Slot::foreign;
    const MsgHdrBytes& ours = entries[j].header;
    if (bytes == ours) return Slot::whole;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != 0 && bytes[i] != ours[i]) return Slot::foreign;
    return Slot::torn;
}

bool all_zero(const MsgHdrBytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void sync_node() {
    if (!settings.syncEnabled) return;
    sync_msgbase();
    if (!platform::sync_folder(settings.networkDir)) report_failure(settings.networkDir);
}

// A batch that never reached its end. Every header it wrote is named by the
// record (its lines were on the disk before the first), and every original
// of it is still in the gateway folder as it was read: the batch's messages
// are taken out of the base again and tossed anew. Undone when only it
// wrote past the base as it found it; when another program added messages
// behind it since, each of its messages that is whole in the base and was
// counted before the other's stays (its original is let go of) and the
// others are marked deleted, as the board's editors delete, and are tossed
// again; when all stay, or it wrote no header before the other's, the base
// is left as it is, without a warning. A record whose headers are in the base but whose originals are
// gone or changed describes an earlier state of the node (put back by a
// restore or a copy): nothing is taken out on its word.
bool recover_open_toss(const BaseImage& image, const std::vector<TossLine>& entries) {
    const BaseImage now = base_image();
    if (now.idxLength < image.idxLength || now.toIdxLength < image.toIdxLength || now.hdrLength < image.hdrLength ||
        now.txtLength < image.txtLength || image.hdrLength % static_cast<std::int64_t>(msgHdrSize) != 0) {
        tell_aside("the message base is shorter than before the batch it names");
        return false;
    }
    const std::int64_t first = image.hdrLength / static_cast<std::int64_t>(msgHdrSize);
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (entries[j].index != first + static_cast<std::int64_t>(j)) {
            tell_aside("its header records are not the ones past the base it names");
            return false;
        }
    }
    const std::int64_t records = header_records();
    std::vector<Slot> slots;
    std::vector<Original> originals;
    std::vector<bool> blank;  // all zeros: nothing of the header reached the disk
    for (std::int64_t j = 0; j < records - first; ++j) {
        const MsgHdrBytes bytes = read_header_bytes(first + j);
        const Slot slot = slot_of(static_cast<std::size_t>(j), bytes, entries);
        if (slot == Slot::foreign) break;
        slots.push_back(slot);
        const TossLine& e = entries[static_cast<std::size_t>(j)];
        blank.push_back(all_zero(bytes));
        originals.push_back(blank.back() ? Original{} : original_now(e));
    }
    const auto ours = static_cast<std::int64_t>(slots.size());
    // Another program's header follows the batch's: it numbered on from
    // what MSGINFO.BBS counted when it added, so a message of the batch
    // numbered below its first was counted.
    const bool foreignFollows = ours < records - first;
    const std::int16_t firstForeign = foreignFollows ? decode_msg_hdr(read_header_bytes(first + ours)).msgNum : 0;
    const auto counted_before_foreign = [&](std::size_t at) {
        return foreignFollows && decode_msg_hdr(entries[at].header).msgNum < firstForeign;
    };
    // A whole header counted before another program's whose original is
    // gone (or marked) was let go of by a recovery cut short once it had
    // put the base right: nothing more is to be done for it.
    std::vector<bool> doneBefore(slots.size());
    for (std::size_t at = 0; at < slots.size(); ++at) {
        const Original::Is is = originals[at].is;
        if (is == Original::Is::unchanged || blank[at]) continue;
        doneBefore[at] = slots[at] == Slot::whole && counted_before_foreign(at) && is != Original::Is::changed;
        if (doneBefore[at]) continue;
        tell_aside(settings.networkDir + entries[at].name + ", whose header is in the message base, is " +
                   (is == Original::Is::changed ? "changed" : is == Original::Is::letGo ? "marked" : "gone") +
                   ": the record is older than the base");
        return false;
    }

    if (ours == records - first) {
        bool counted = false;
        for (std::int64_t adds = 0; adds <= static_cast<std::int64_t>(entries.size()) && !counted; ++adds)
            counted = now.info == advanced(image.info, adds);
        if (!counted) {
            tell_aside("MSGINFO.BBS counts other messages than the batch it names");
            return false;
        }
        const bool changed = now.idxLength != image.idxLength || now.toIdxLength != image.toIdxLength ||
                             now.hdrLength != image.hdrLength || now.txtLength != image.txtLength ||
                             now.info != image.info;
        if (!changed) return true;
        restore_base_image(image);
        std::printf("Warning: message base was repaired!\n");
        sync_node();
        return true;
    }

    // Another program's header follows: the batch was cut short, and the
    // other program added behind what it had written. With no header of
    // the batch in the base, only its originals, all still as they were
    // read, show the record to be of this base's batch (and not older).
    if (ours == 0 && entries.empty()) {
        tell_aside("the message base holds no header of the batch it names");
        return false;
    }
    if (ours == 0) {
        for (const TossLine& e : entries) {
            if (original_now(e).is != Original::Is::unchanged) {
                tell_aside("the message base holds no header of the batch it names, and " + settings.networkDir +
                           e.name + " is not as the batch read it");
                return false;
            }
        }
    }
    std::vector<bool> stays(slots.size());
    for (std::size_t at = 0; at < slots.size(); ++at)
        stays[at] = !doneBefore[at] && slots[at] == Slot::whole && counted_before_foreign(at) &&
                    whole_in_base(entries[at], originals[at]);
    const auto let_go_of_staying = [&] {
        for (std::size_t at = 0; at < slots.size(); ++at)
            if (stays[at])
                let_go_of_original(settings.networkDir + entries[at].name, originals[at].header, &originals[at].state);
        sync_node();
    };
    // Every header of the batch in the base is whole and counted, and each
    // index file holds a record for every header: nothing is to be put
    // right (text the batch wrote behind its last header is no message's).
    // Its messages stay and their originals go; the others are the next
    // toss's.
    const bool inStep = now.idxLength == records * static_cast<std::int64_t>(msgIdxSize) &&
                        now.toIdxLength == records * static_cast<std::int64_t>(msgToIdxSize);
    bool allStay = true;
    for (std::size_t at = 0; at < slots.size(); ++at) allStay = allStay && (stays[at] || doneBefore[at]);
    if (inStep && allStay) {
        let_go_of_staying();
        return true;
    }
    MsgInfoRecord info = info_record();
    for (std::int64_t j = 0; j < ours; ++j) {
        const auto at = static_cast<std::size_t>(j);
        if (stays[at] || doneBefore[at]) continue;
        MsgHdrRecord header = decode_msg_hdr(entries[at].header);
        const bool counted = header.msgNum < firstForeign;
        // Its text may lie where the other program's is now: the header
        // marked deleted claims no blocks.
        header.msgAttr = static_cast<std::uint8_t>(header.msgAttr | deletedBit);
        header.startBlock = 0;
        header.numBlocks = 0;
        access_header(static_cast<std::int16_t>(first + j), header);
        if (counted) {
            info.totalMsgs = static_cast<std::int16_t>(info.totalMsgs - 1);
            --info.boardMsgs[settings.folderNumber - 1];
        }
    }
    // The index files may have been appended to out of step with the
    // headers: both are made anew from the headers past the batch's start.
    for (std::int64_t i = first; i < records; ++i) write_index_records(i, decode_msg_hdr(read_header_bytes(i)));
    cut_index_files(records);
    write_info_bytes(encode_msg_info(info));
    std::printf("Warning: message base was repaired!\n");
    sync_node();
    let_go_of_staying();
    return true;
}

bool recover_toss(const std::vector<JournalLine>& lines) {
    const BaseImage& image = std::get<TossOpen>(lines[0]).before;
    std::vector<TossLine> entries;
    std::optional<std::int64_t> done;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (const TossDone* d = std::get_if<TossDone>(&lines[i])) {
            done = d->count;
            if (*done > static_cast<std::int64_t>(entries.size())) return false;
            break;
        }
        const TossLine* e = std::get_if<TossLine>(&lines[i]);
        if (e == nullptr) break;  // left from an earlier state of the file
        if (!names_a_file(e->name)) return false;
        entries.push_back(*e);
    }
    if (!done) return recover_open_toss(image, entries);

    // The batch is in the base: its originals go, each provided the base
    // holds its message whole.
    entries.resize(static_cast<std::size_t>(*done));
    const std::int64_t records = header_records();
    struct LetGo {
        const TossLine* entry;
        MsgHeader header;
        platform::FileState state;
    };
    std::vector<LetGo> letGo;
    for (const TossLine& e : entries) {
        if (e.index < 0 || e.index >= records || read_header_bytes(e.index) != e.header) {
            tell_aside("the message base does not hold the header it names for " + e.name);
            return false;
        }
        const Original o = original_now(e);
        if (o.is == Original::Is::changed) warn_changed(e);
        if (o.is != Original::Is::unchanged) continue;
        if (whole_in_base(e, o))
            letGo.push_back({&e, o.header, o.state});
        else
            warn_not_whole(settings.networkDir + e.name);
    }
    for (const LetGo& g : letGo) let_go_of_original(settings.networkDir + g.entry->name, g.header, &g.state);
    sync_node();
    return true;
}

// Whether the header's bytes are the old ones, the new ones, or a mix of
// the two that a write cut off by a power failure leaves.
bool old_or_new(const MsgHdrBytes& now, const MsgHdrBytes& old, const MsgHdrBytes& sent) {
    for (std::size_t i = 0; i < now.size(); ++i)
        if (now[i] != old[i] && now[i] != sent[i]) return false;
    return true;
}

// A message the export wrote: "export INDEX SLOT BOUNCED HEADER NUMBER SIZE CRC".
struct ExportEntry {
    std::int16_t index;
    int slot;
    bool bounced;
    MsgHdrRecord waiting;
    MsgHdrRecord sent;
    std::int64_t number;  // the number it was written for
    std::int64_t size;    // the bytes of the stored message and their CRC-32
    std::uint32_t crc;
};

// Whether the file at path holds exactly the bytes of the message, read
// never through a link and at most one byte past their size.
bool holds_message(const std::string& path, const ExportEntry& e) {
    platform::MessageOpen how;
    platform::File* file = platform::open_message(path, false, how);
    if (file == nullptr) return false;
    platform::FileState state;
    bool same = platform::file_state(file, state) && state.size == e.size;
    if (same) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.size) + 1);
        const std::size_t got = platform::read_at(file, 0, bytes);
        same = !platform::read_failed(file) && static_cast<std::int64_t>(got) == e.size &&
               crc32(std::string_view(reinterpret_cast<const char*>(bytes.data()), got)) == e.crc;
    }
    platform::close_file(file);
    return same;
}

// The stored messages N.MSG (any letter case) of the gateway folder: each
// number and name.
using Numbered = std::vector<std::pair<std::int64_t, std::string>>;
Numbered numbered_messages() {
    Numbered found;
    for (const platform::DirEntry& entry : platform::find_files(settings.networkDir, "*.MSG").found) {
        const std::string_view digits = std::string_view(entry.name).substr(0, entry.name.find('.'));
        if (entry.fileOrFolder && !digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), is_digit))
            found.emplace_back(std::stoll(std::string(digits)), entry.name);
    }
    return found;
}

// Whether the gateway folder holds the message under a number: the one it
// was written for, or a higher one, which it got when the gateway had
// taken that meanwhile. Its bytes tell it, whether its temporary name is
// gone or, where a rename was made as a link and an unlink, still names
// it too.
bool published(const ExportEntry& e, const Numbered& numbered) {
    for (const auto& [number, name] : numbered)
        if (number == e.number && holds_message(settings.networkDir + name, e)) return true;
    for (const auto& [number, name] : numbered)
        if (number > e.number && holds_message(settings.networkDir + name, e)) return true;
    return false;
}

bool recover_export(const std::vector<JournalLine>& lines) {
    std::vector<ExportEntry> entries;
    const std::int64_t records = header_records();
    for (const JournalLine& line : lines) {
        const ExportLine* l = std::get_if<ExportLine>(&line);
        if (l == nullptr) break;  // left from an earlier state of the file
        if (l->index >= records) return false;
        const MsgHdrRecord sent = sent_record(decode_msg_hdr(l->header), l->bounced);
        if (!old_or_new(read_header_bytes(l->index), l->header, encode_msg_hdr(sent))) return false;
        entries.push_back({l->index, l->slot, l->bounced, decode_msg_hdr(l->header), sent, l->number, l->size, l->crc});
    }
    // A message the gateway folder holds under a number is the gateway's:
    // its record is marked sent. One still only under its temporary name
    // was never given to the gateway: the file is removed with the other
    // leftovers and the record waits for the export. One found under
    // neither name (the folder emptied, or another folder put in its place,
    // or the gateway took it already) can't be told sent: it is sent again,
    // a duplicate rather than a loss, with a warning.
    const Numbered numbered = entries.empty() ? Numbered() : numbered_messages();
    for (const ExportEntry& e : entries) {
        const bool named = platform::path_exists(temp_path(e.slot));
        if (!published(e, numbered)) {
            if (!named)
                std::printf("Warning: %s names board message %d, which is in %s neither as %s nor under a number; "
                            "it is sent again!\n",
                            journal_name().c_str(), e.waiting.msgNum, settings.networkDir.c_str(),
                            temp_path(e.slot).substr(settings.networkDir.size()).c_str());
            continue;
        }
        if (e.bounced) rewrite_to_index(e.index, pstring_text(e.sent.whoTo));
        access_header(e.index, e.sent);
    }
    sync_node();
    return true;
}

}  // namespace

void recover_in_flight() {
    const std::vector<JournalLine> lines = journal_lines();
    if (lines.empty()) {
        journal_clear();
        return;
    }
    open_msgbase(false);
    const bool matched = std::holds_alternative<TossOpen>(lines[0])
                             ? recover_toss(lines)
                             : std::holds_alternative<ExportLine>(lines[0]) && recover_export(lines);
    if (matched)
        journal_clear();
    else
        journal_set_aside();
    close_msgbase();
}
