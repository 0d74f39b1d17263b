// The record of work in flight, one for each configuration: a file in the
// base folder named for the board and the gateway folder (journal_name).
// Each run writes into it what a later run could not tell from the files
// themselves should this one die (killed, or cut off by a power failure)
// before a batch of messages is done, and empties it once the batch is.
// The next run of the same configuration reads it under the lock before
// anything else and finishes the work; another configuration sharing the
// base never reads, finishes or clears it.
//
// The file is text, one line a step, each line "CRC KIND FIELDS...": CRC is
// the CRC-32 of what follows the blank behind it, in eight hex digits. Kinds:
//   board BOARD FOLDER
//       the first line of every record: the configuration it belongs to,
//       the board number and the gateway folder as configured (a separator
//       at its end), so that a record copied or renamed is known for
//       another configuration's
//   toss-open IDX TOIDX HDR TXT INFO
//       a batch of the toss begins; the lengths of MSGIDX.BBS, MSGTOIDX.BBS,
//       MSGHDR.BBS and MSGTXT.BBS and the record of MSGINFO.BBS (hex) as they
//       were before it, so that an unfinished batch can be undone
//   toss INDEX SIZE CRC HEADER NAME
//       the stored message NAME (SIZE bytes whose CRC-32 is CRC, in eight
//       hex digits) is being added as header record INDEX, whose 187 bytes
//       are HEADER (hex); every line of a batch is on the disk before the
//       first byte of its messages is written
//   toss-done COUNT
//       the first COUNT messages of the batch are in the base, on the disk:
//       their originals are let go of
//   export INDEX SLOT BOUNCED HEADER NUMBER SIZE CRC
//       board record INDEX, whose header was HEADER (hex), is written whole
//       as the temporary stored message talvorn.tSLOT (its name on the disk
//       before this line is), SIZE bytes whose CRC-32 is CRC; it gets its
//       number by a rename, NUMBER or, when the gateway took that, a higher
//       one, after which the record is marked sent (and, BOUNCED 1, returned
//       to its author)
// A line cut short or never written whole (its end missing, or zero bytes
// in it where a power failure lost a page) ends the record; a whole line
// that fails its check, a field out of its range or a record larger than a
// batch writes is damage: the record is set aside and never acted on. A
// line of another kind than the first line's family ends the record: it is
// left over from an earlier state of the file.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "storedmsg/transfer/journal_lines.h"

// The record's name in the base folder: "TV", six hex digits of the CRC-32
// of "BOARD FOLDER" (the board number and the gateway folder as configured),
// ".JNL"; journal_aside_name is the same name with ".BAD", where a record
// that is set aside is kept for the sysop.
std::string journal_name();
std::string journal_aside_name();

// Appends one line; the file is made at the first line of a run, behind
// the board line. A failure ends the process (code 18).
void journal_write(const JournalLine& line);
// Appends the lines with one write (the board line in front, when the
// record is empty).
void journal_write(std::span<const JournalLine> lines);
// Makes the lines written durable on the disk (with sync on; nothing with
// sync off). A failure ends the process (code 18).
void journal_sync();
// Empties the record, on the disk with sync on: nothing is in flight.
void journal_clear();
// Removes the record at the end of a run that left nothing in flight.
void journal_close();

// The whole lines of the record as a run finds it, behind its first line
// (never a BoardLine or a DamagedLine): a line cut short ends the list.
// Empty when there is no record, and when the record is damaged or is
// another configuration's: it is then set aside, with a warning. A name of
// the record that is not a regular file (a link, a folder, a pipe) ends
// the run (code 16), the sysop told to remove it.
std::vector<JournalLine> journal_lines();
// Puts a record that does not match the node aside, as journal_aside_name,
// so that no run acts on it, with a warning: "does not match ..." unless
// why says otherwise.
void journal_set_aside(const char* why = "does not match the message base or the gateway folder");
