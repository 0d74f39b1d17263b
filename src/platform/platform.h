// Everything the program asks of the operating system. No other header
// knows that an operating system exists; the host rules (separators, letter
// case of names, the order of a directory search, DOS text mode) live in the
// implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The host's directory separator.
extern const char separator;
// The extension of a new stored message: ".msg" where file names are
// case-sensitive (the only spelling the FidoNet software there looks for),
// ".MSG" on Windows.
extern const char* const newMsgExtension;
// The closing lines of the help text, which differ by host: relative paths
// in unattended runs, how to make the first message base file, where the
// manual is.
extern const char* const hostHelp;

// An open file. Text modes ("rt", "wt", "a+t", and "at", which appends
// without reading) are buffered, drop every CR and end the file at the
// first 0x1A on reading, and write each LF as CR LF; a text file is read
// and written in order only.
// Binary modes ("rb", which only reads, "r+b", "a+b", "wb", and "wxb",
// which refuses an existing name) transfer bytes as they are, unbuffered:
// each read or write is a call of the system. A binary file is read at
// offsets (read_at), and written at offsets (write_at) or in order from
// its start; in the append modes every write in order goes to the end of
// the file as it is at that moment.
struct File;

// Opens path in mode; nullptr on failure. An existing file whose name equals
// the last component ignoring ASCII case is used when the exact name does
// not exist. Every open file is kept in one registry for close_all_files.
// The folders of a node are written by other accounts and programs too, so
// no open waits (a named pipe is refused, never waited on) and only a
// regular file is opened. For writing, a symbolic link is followed only
// when it belongs to this process's user or to root (a sysop may put his
// log elsewhere), and only to a file that exists: a missing file is made
// exclusively ("wxb" always is), so nothing is ever made or cut through a
// link. Reading follows links.
File* open_file(const std::string& path, const char* mode);
// A file the program keeps for itself in a node's folder, in mode "r+b"
// (an existing one) or "wxb" (made anew): never reached through a link at
// all, and only a regular file of one name. Whatever else has its name (a
// link, a pipe, a device, an empty folder, a file with a second name) can't
// be the program's own: that name is removed, never what it leads to, and
// the open goes on as without it.
File* open_own_file(const std::string& path, const char* mode);
void close_file(File*& file);
// Flushes and closes every open file, text and binary; the fatal path
// calls it.
void close_all_files();

// Text files only (a binary file is read with read_at): reads up to and
// including a LF, at most maxChars characters. Returns false when the read
// reached the end of the file (or failed): what it read is then not to be
// used.
bool read_line(File* file, std::string& line, std::size_t maxChars);
// Writes all bytes (or, in text mode, the text); false when not all went out.
bool write_bytes(File* file, std::span<const std::uint8_t> bytes);
bool write_text(File* file, const std::string& text);
// Hands buffered data to the operating system; false on failure. A binary
// file holds nothing back: nothing to do.
bool flush_file(File* file);
// Flushes and makes the file's data durable on the disk (fdatasync); false
// on failure.
bool sync_file(File* file);
// Makes the entries of a folder (names created, renamed or removed in it)
// durable on the disk; false on failure.
bool sync_folder(const std::string& dir);
// Binary files only (a text file refuses them): reads up to into.size()
// bytes from offset with a positioned read (the file's position is neither
// used nor moved); returns how many arrived, fewer only at the end of the
// file or on a read error, which read_failed then tells.
std::size_t read_at(File* file, std::int64_t offset, std::span<std::uint8_t> into);
// Binary files only: writes all bytes at offset with one positioned write
// (the file's position is neither used nor moved). False when not all went
// out.
bool write_at(File* file, std::int64_t offset, std::span<const std::uint8_t> bytes);
// Writes all bytes at the file's position (its end in the append modes)
// and hands them to the system at once: for a binary file one call where
// the system takes them all, as write_bytes. False when not all went out.
bool write_through(File* file, std::span<const std::uint8_t> bytes);
std::int64_t file_length(File* file);
// Cuts the file to length bytes (a text file's buffered data is written
// first).
bool truncate_file(File* file, std::int64_t length);
// True once a read failed for another reason than the end of the file.
bool read_failed(File* file);

struct DirEntry {
    std::string name;
    // False for a name of another kind (a pipe, a device, a link to nothing).
    bool fileOrFolder = true;
};
// One listing of a folder, read whole before it is returned; each list
// sorted by byte value.
struct Listing {
    std::vector<DirEntry> found;     // regular files and folders whose names match
    std::vector<DirEntry> others;    // matching names of other kinds, fileOrFolder false
    std::vector<std::string> names;  // every name of the folder, of any kind
    bool whole = false;              // false: the folder does not exist or could not be read to its end
};
// The names of dir that match pattern ('*' and '?', ASCII case ignored),
// hidden names included. The listing itself tells the kind of an entry
// where it can, so no file is looked at one by one.
Listing find_files(const std::string& dir, const std::string& pattern);

// True when path exists exactly as spelled (a file, folder or link of any
// kind); one look, no search for other spellings.
bool path_exists(const std::string& path);

enum class RenameResult { done, nameTaken, failed };
// Gives file from the name to, never replacing an existing file: one
// rename that refuses an existing name where the file system has it
// (renameat2 with RENAME_NOREPLACE; MoveFileEx without
// MOVEFILE_REPLACE_EXISTING), else a hard link and the removal of the old
// name, else a check and a rename. A file open under the old name stays
// open and usable.
RenameResult rename_no_replace(const std::string& from, const std::string& to);
// A stored message of another program's, opened for reading only (or
// for update) as its name was just listed: never through a symbolic link,
// only a regular file, and on Windows only while no other program has it
// open for writing. notRegular: a link, folder, device or the like.
// inUse: another program has it open for writing.
enum class MessageOpen { opened, notRegular, inUse, failed };
File* open_message(const std::string& path, bool forUpdate, MessageOpen& result);
// What tells that a file changed: its size and the time of its last change
// of data or status (nanoseconds since 1970); and which file it is (the
// device or volume, and the file's number on it), which tells a file
// replaced by another under the same name.
struct FileState {
    std::int64_t size = 0;
    std::int64_t changed = 0;
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    bool operator==(const FileState&) const = default;
};
bool file_state(File* file, FileState& state);
// The state of the file path names as spelled, the name itself looked at:
// no link is followed. False when there is no such name or it is not a
// regular file (present then tells whether the name exists at all).
bool name_state(const std::string& path, FileState& state, bool& present);
// Whether another process has the open file open for writing; unknown when
// the host can't tell (Linux: a read lease, which only the file's owner may
// take, refused while a writer has it open).
enum class Writers { none, some, unknown };
Writers other_writers(File* file);
// Whether this process may remove path from its folder (a writable folder;
// in a sticky folder, the file or the folder its own), or write path.
bool may_remove(const std::string& path);
bool may_write(const std::string& path);
bool remove_file(const std::string& path);
// The name of the account that owns path (its number when it has no
// name), and of the account this process runs as; both empty where the
// host keeps no owner of that kind (Windows) or path can't be looked at.
std::string owner_of(const std::string& path);
std::string account_name();
// Removes path exactly as spelled, a name just read from its folder's
// listing: no search for another spelling and no look at the file first.
bool remove_listed_file(const std::string& path);
// Removes the name path exactly as spelled, whatever it names (a file, a
// link, a pipe, an empty folder): never what a link leads to.
bool remove_listed_name(const std::string& path);

// The system's text for the reason of the last failure of an open, read,
// write, flush, truncate, directory listing, rename or delete above
// ("Permission denied"); empty while nothing failed. A success does not
// clear it: ask right after the call that failed.
std::string last_error_text();

// Turns every '\' into the host's separator.
std::string host_separators(std::string path);
bool ends_in_separator(const std::string& path);

const char* get_env(const char* name);
std::int64_t now();
// Waits seconds, less when a stop signal arrives meanwhile (stop_signal).
void sleep_seconds(int seconds);
// Waits a short while, whole, whatever arrives meanwhile.
void pause_milliseconds(int milliseconds);

// The signals that ask a run to stop: from then on they only note their
// number, which stop_signal tells, for the run to end at a point of its
// own choosing; a sleep is cut short by them. On POSIX hosts SIGINT,
// SIGTERM and SIGHUP (one ignored when the program started, under nohup
// say, stays ignored); on Windows the console's Ctrl-C as 2 (SIGINT),
// Ctrl-Break as 21 (SIGBREAK), and its window closed or the system shut
// down as 1 (a hangup, SIGHUP elsewhere), the last holding the process
// for the few seconds the system allows until the run has ended.
void watch_stop_signals();
// This process's number, and whether the process of a number may still be
// running: false only when the system says there is none.
std::int64_t process_id();
bool process_exists(std::int64_t id);
// 0, or the number of the first stop signal that arrived.
int stop_signal();

// The lock the programs of a message base share. lock_byte tries once,
// without waiting, to take an exclusive lock on the byte at offset of the
// existing file path (its last name found in any letter case). The lock is
// taken on a handle of its own that stays open until the process ends, so
// closing and reopening the file meanwhile keeps it. busy: another process
// holds it; unsupported: the file system offers no byte-range locks;
// failed: the file cannot be opened for writing.
enum class LockResult { taken, busy, unsupported, failed };
LockResult lock_byte(const std::string& path, std::int64_t offset);

// Whether keys can be read at all: standard input is a terminal and this
// process may use it (it is not running in the background). Asked once a
// run; read_waiting_key is only worth calling when it is true.
bool keyboard_attached();
// The byte of a key waiting on a terminal at standard input, read without
// echo and without waiting; -1 when none is waiting or stdin is no terminal.
// The terminal is changed only for the read and put back after it.
int read_waiting_key();
// Puts the terminal back as read_waiting_key found it, should a read have
// been left with it changed; finish calls it.
void restore_terminal();

// The name of dir's entry that an open of dir + name finds: name itself
// when it exists as spelled, else the entry whose name equals it ignoring
// ASCII case; empty when there is none. One look at the name, and a
// listing only when the exact name is missing.
std::string existing_name(const std::string& dir, const std::string& name);

// Flushes and closes a file that was written, like close_file; false when
// a text file's buffered data could not be written out or the close failed
// (the reason kept for last_error_text). file is closed either way.
bool close_written_file(File*& file);

// The current folder, for naming the folder a relative path is taken from;
// empty when path is absolute, or when the current folder can't be told.
std::string folder_of_relative(const std::string& path);

}  // namespace platform
