"""A second, independent implementation of a whole TALVORN run, in plain
Python, used by the differential test to check the real binary.

run_model(cwd, args, env, clock) performs one run on the node found from cwd
and env exactly as the program should, changing the files in place, and
returns (stdout text, exit code). clock(number) gives the seconds since 1970
that the clock reads when the stored message of that number is made (its
MSGID serial): the clock is read once for each message, and a run may cross
into the next second between two of them. Everything works on bytes; console text is latin-1.
"""
import os
import re
import struct

WHITE = b"\t\n\v\f\r "
DIGITS = b"0123456789"
MONTHS = [b"", b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun", b"Jul", b"Aug",
          b"Sep", b"Oct", b"Nov", b"Dec"]
DAYS = [b"Sun", b"Mon", b"Tue", b"Wed", b"Thu", b"Fri", b"Sat"]

HDR_SIZE = 187
IDX_SIZE = 3
TOIDX_SIZE = 36
INFO_SIZE = 406
STORED_HDR = 190


class Exit(Exception):
    """Ends the run with an exit code; the message was already printed."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


# ---------------------------------------------------------------- helpers

def wrap16(value):
    value &= 0xFFFF
    return value - 0x10000 if value >= 0x8000 else value


def cstring(data):
    """The characters before the first NUL."""
    end = data.find(b"\0")
    return data if end < 0 else data[:end]


def skip_white(text, pos):
    while pos < len(text) and text[pos] in WHITE:
        pos += 1
    return pos


def atoi_full(text, pos=0):
    """atoi without any wrap: white space, a sign, digits."""
    text = cstring(text[pos:])
    pos = skip_white(text, 0)
    sign = 1
    if pos < len(text) and text[pos] in b"+-":
        sign = -1 if text[pos] == ord("-") else 1
        pos += 1
    value = 0
    while pos < len(text) and text[pos] in DIGITS:
        value = value * 10 + text[pos] - 48
        pos += 1
    return sign * value


def atoi16(text, pos=0):
    return wrap16(atoi_full(text, pos))


def ieq(data, word):
    """data begins with word, ASCII case ignored."""
    return data[:len(word)].lower() == word.lower()


def is_to_line(line):
    """A "to:" line of the export's fix-up: "to:" after white space, and
    something other than white space behind it."""
    start = skip_white(line, 0)
    return (ieq(line[start:], b"to:")
            and skip_white(line, start + 3) < len(line))


def dos_text(data):
    """A text file as read in text mode: a 0x1A ends it, CRs are dropped."""
    end = data.find(b"\x1a")
    if end >= 0:
        data = data[:end]
    return data.replace(b"\r", b"")


def text_lines(data, size=200):
    """Lines as a bounded line read gives them, with the rule that a read
    that meets the end of the file is not used."""
    lines = []
    pos = 0
    limit = size - 1
    while pos < len(data):
        end = data.find(b"\n", pos, pos + limit)
        if end >= 0:
            lines.append(data[pos:end + 1])
            pos = end + 1
        elif len(data) - pos >= limit:
            lines.append(data[pos:pos + limit])
            pos += limit
        else:
            break
    return lines


def resolve(cwd, path):
    """The file a path opens: the exact name, else a name of the same
    directory that equals it ignoring ASCII case."""
    full = os.path.join(cwd, path)
    if os.path.lexists(full):
        return full
    folder, base = os.path.split(full)
    try:
        names = sorted(os.listdir(folder or "."))
    except OSError:
        return full
    for name in names:
        if name.encode("latin-1", "replace").lower() == \
                base.encode("latin-1", "replace").lower():
            return os.path.join(folder, name)
    return full


def is_file(path):
    return os.path.isfile(path) and not os.path.islink(path)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_at(path, offset, data):
    """Writes data at offset, a gap before it filled with zero bytes."""
    with open(path, "r+b") as f:
        f.seek(0, 2)
        size = f.tell()
        if size < offset:
            f.write(b"\0" * (offset - size))
        f.seek(offset)
        f.write(data)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def pstring(data, capacity):
    data = data[:capacity]
    return bytes([len(data)]) + data + b"\0" * (capacity - len(data))


def address_text(addr):
    return b"%d:%d/%d.%d" % tuple(addr)


# ---------------------------------------------------------------- dates

def month_number(text, out):
    for number in range(1, 13):
        if text[:3] == MONTHS[number]:
            return number
    out.append(b"Warning: Unable to determine what month this is: %s\n"
               % cstring(text))
    return 1


def day_of_week(day, month, year):
    century = 19 if year >= 80 else 20
    m = month - 2
    y = year
    if m <= 0:
        m += 12
        y -= 1
    w = day + (26 * m - 2) // 10 + y + y // 4 + century // 4 - 2 * century
    return w % 7


def date_to_post(date_time, out):
    """The stored 20-byte date field -> (postDate chars, postTime chars).
    Two forms: "01 Jan 86  02:34:56", and "Mon  1 Jan 86 02:34", known by
    its weekday name and the blank behind it."""
    if date_time[:3] in DAYS and date_time[3:4] == b" ":
        day_at, month_at, year_at, time_at = 4, 7, 11, 14
    else:
        day_at, month_at, year_at, time_at = 0, 3, 7, 11
    time_part = date_time[time_at:time_at + 5]
    nul = time_part.find(b"\0")
    if nul >= 0:
        time_part = time_part[:nul] + b"\0" * (5 - nul)
    year = atoi16(date_time, year_at)
    day = atoi16(date_time, day_at)
    month = month_number(date_time[month_at:], out)
    post_date = (b"%02d-%02d-%02d" % (month, day, year))[:8]
    return post_date, time_part


def post_to_date(post_date, post_time):
    """postDate and postTime chars (8 and 5 bytes) -> 20-byte date field."""
    day = atoi16(post_date[3:5])
    month = atoi16(post_date[0:2])
    year = atoi16(post_date[6:8])
    week = day_of_week(day, month, year)
    name = MONTHS[month] if 1 <= month <= 12 else b""
    text = b"%s %02d %s %02d " % (DAYS[week], day, name, year) + post_time[:5]
    return text[:20] + b"\0" * (20 - len(text[:20]))


# ---------------------------------------------------------------- records

HDR_FORMAT = "<4hHH4hBBhBBB"


def attr_map(attribute):
    msg_attr = 0
    net_attr = 0
    if attribute & 0x0001:
        msg_attr |= 0x08
    if attribute & 0x0002:
        net_attr |= 0x08
    if attribute & 0x0004:
        msg_attr |= 0x10
    if attribute & 0x0008:
        net_attr |= 0x02
    if attribute & 0x0010:
        net_attr |= 0x04
    if attribute & 0x0080:
        net_attr |= 0x01
    if attribute & 0x1000:
        net_attr |= 0x10
    if attribute & 0x2000:
        net_attr |= 0x40
    if attribute & 0x4000:
        net_attr |= 0x20
    return msg_attr, net_attr


class StoredHeader:
    """The 190-byte stored message header, text fields kept as raw bytes."""

    NAMES = ("timesRead destNode origNode cost origNet destNet destZone "
             "origZone destPoint origPoint replyTo attribute "
             "nextReply").split()

    def __init__(self, data):
        self.fromUserName = bytearray(data[0:36])
        self.toUserName = bytearray(data[36:72])
        self.subject = bytearray(data[72:144])
        self.dateTime = bytearray(data[144:164])
        values = struct.unpack("<13h", data[164:190])
        for name, value in zip(self.NAMES, values):
            setattr(self, name, value)
        self.attribute &= 0xFFFF

    def pack(self):
        values = [getattr(self, name) for name in self.NAMES]
        values[11] = wrap16(values[11])
        return (bytes(self.fromUserName) + bytes(self.toUserName)
                + bytes(self.subject) + bytes(self.dateTime)
                + struct.pack("<13h", *[wrap16(v) for v in values]))


def set_cstring(field, text):
    """strcpy into a fixed field: text and a NUL, later bytes untouched."""
    data = text + b"\0"
    field[0:len(data)] = data


# ---------------------------------------------------------------- the run

class Run:

    def __init__(self, cwd, args, env, clock):
        self.cwd = cwd
        self.args = args
        self.env = env
        self.clock = clock
        self.out = []
        # settings
        self.systemAddress = [0, 0, 0, 0]
        self.gateAddress = [0, 0, 0, 0]
        self.networkDir = b""
        self.raDir = b""
        self.folderNumber = 0
        self.nodelistPath = b""
        self.originLines = []
        self.logEnabled = False
        self.holdOutbound = False
        self.keepInbound = False
        self.immediateFlag = False
        self.kludgesEnabled = True
        self.diagMode = False
        self.testMode = False
        self.listMode = False
        self.listAll = False
        self.tossOnly = False
        self.scanOnly = False
        self.movedToUucp = 0
        self.movedToFidonet = 0
        self.lastMsgNumber = 0
        self.freeBlock = 0
        self.logPath = b""
        self.logFile = None
        self.baseChecked = False

    # ----- output and paths

    def say(self, data):
        self.out.append(data)

    def diag(self, data):
        if self.diagMode:
            self.out.append(data)

    def fatal(self, message, code):
        self.say(message)
        raise Exit(code)

    def host(self, path):
        return os.path.join(self.cwd, os.fsdecode(path))

    def find(self, path):
        return resolve(self.cwd, os.fsdecode(path))

    # ----- driver

    def main(self):
        for arg in self.args:
            a = arg.encode("latin-1")
            if ieq(a, b"/diag"):
                self.diagMode = True
            elif ieq(a, b"/test"):
                self.testMode = True
            elif ieq(a, b"/list"):
                self.listMode = True
                if ieq(a, b"/listall"):
                    self.listAll = True
            elif ieq(a, b"/toss"):
                self.tossOnly = True
            elif ieq(a, b"/scan"):
                self.scanOnly = True
        self.read_config()
        self.say(b"\nTALVORN version 1.4 running between %s and %s\n"
                 % (address_text(self.systemAddress),
                    address_text(self.gateAddress)))
        if self.listMode:
            self.list_gateways()
            return 0
        self.check_base_spellings()
        # The lock is taken on MSGINFO.BBS; when it can't be opened, the
        # open of the base reports it as before.
        if is_file(self.find(self.raDir + b"msginfo.bbs")):
            self.diag(b"DIAG: Lock on %smsginfo.bbs taken after a wait of "
                      b"0 s\n" % self.raDir)
        self.remove_leftover()
        if self.logEnabled:
            self.open_log()
        self.lastMsgNumber = self.find_last_msg_number()
        self.open_msgbase(True)
        if self.scanOnly:
            self.say(b"    Not scanning for inbound Internet mail\n")
        else:
            self.toss_inbound()
        self.open_msgbase(False)
        if self.tossOnly:
            self.say(b"    Not scanning for outbound Internet mail\n")
        else:
            self.export_outbound()
        self.say(b"\nThere were %d messages moved from FidoNet ==> UUCP\n"
                 % self.movedToUucp)
        self.say(b"There were %d messages moved from UUCP ==> FidoNet\n"
                 % self.movedToFidonet)
        if self.movedToUucp and self.movedToFidonet:
            return 102
        if self.movedToUucp:
            return 100
        if self.movedToFidonet:
            return 101
        return 0

    # ----- configuration

    def read_config(self):
        value = self.env.get("TALVORN")
        if value:
            folder = value.encode("latin-1").replace(b"\\", b"/")
            if not folder.endswith(b"/"):
                folder += b"/"
            config_path = folder + b"TALVORN.CFG"
            self.logPath = folder + b"TALVORN.LOG"
        else:
            config_path = b"TALVORN.CFG"
            self.logPath = b"TALVORN.LOG"
        actual = self.find(config_path)
        if not is_file(actual):
            self.fatal(b"I was unable to find config file: %s\n" % config_path,
                       10)
        for line in text_lines(dos_text(read_file(actual))):
            self.config_line(cstring(line))
        if self.systemAddress[0] == 0 or (self.systemAddress[1] == 1
                                          and self.systemAddress[2] == 1):
            self.fatal(b"ERROR: SYSTEM command address missing or invalid!\n",
                       11)
        if self.gateAddress[0] == 0 or (self.gateAddress[1] == 1
                                        and self.gateAddress[2] == 1):
            self.fatal(b"ERROR: GATE command address missing or invalid!\n", 13)
        if self.folderNumber == 0:
            self.fatal(b"ERROR: FOLDER command is missing!\n", 12)
        if not self.networkDir:
            self.fatal(b"ERROR: NETWORK command is missing!\n", 14)
        if not self.raDir:
            self.fatal(b"ERROR: RADIR command is missing!\n", 15)

    KEYWORDS = [b"system", b"gate", b"network", b"radir", b"folder", b"log",
                b"nodelist", b"origin", b"hold", b"immediate", b"keep",
                b"kludge"]

    def config_line(self, line):
        pos = skip_white(line, 0)
        rest = line[pos:]
        for keyword in self.KEYWORDS:
            if ieq(rest, keyword):
                break
        else:
            return
        if keyword == b"origin":
            text = rest[6:][:-1]
            self.originLines.append(text)
            self.diag(b"DIAG: origin %s\n" % text)
            return
        value = rest[skip_white(rest, len(keyword)):]
        if keyword == b"system":
            self.systemAddress = self.parse_address(value)
        elif keyword == b"gate":
            self.gateAddress = self.parse_address(value)
        elif keyword in (b"network", b"radir"):
            self.diag(b"DIAG: %s with %s" % (keyword, value))
            path = value[:-1].replace(b"\\", b"/")
            if path and not path.endswith(b"/"):
                path += b"/"
            if keyword == b"network":
                self.networkDir = path
            else:
                self.raDir = path
        elif keyword == b"nodelist":
            self.diag(b"DIAG: nodelist with %s" % value)
            self.nodelistPath = value[:-1].replace(b"\\", b"/")
        elif keyword == b"folder":
            self.diag(b"DIAG: folder with %s" % value)
            folder = atoi_full(value)
            if not 1 <= folder <= 200:
                self.fatal(b"Folder number in configuration is invalid!\n", 12)
            self.folderNumber = folder
        else:
            self.diag(b"DIAG: %s with %s" % (keyword, value))
            if ieq(value, b"yes"):
                flag = True
            elif ieq(value, b"no"):
                flag = False
            elif keyword == b"log":
                self.say(b"WARNING: Config file error: LOG command "
                         b"parameter!\n")
                self.logEnabled = False
                return
            else:
                code = {b"hold": 30, b"keep": 30, b"immediate": 31,
                        b"kludge": 33}[keyword]
                self.fatal(b"Config file error: %s command parameter!\n"
                           % keyword.upper(), code)
            setattr(self, {b"log": "logEnabled", b"hold": "holdOutbound",
                           b"keep": "keepInbound",
                           b"immediate": "immediateFlag",
                           b"kludge": "kludgesEnabled"}[keyword], flag)

    def parse_address(self, text):
        def refuse():
            self.fatal(b"SYSTEM command has unusual network address!\n", 11)

        def number_at(pos):
            number = atoi_full(text, pos)
            if not 0 <= number <= 32767:
                refuse()
            return number

        def part(pos, stop, name, zero_ok):
            end = pos
            while end < len(text) and text[end] in DIGITS:
                end += 1
            if end >= len(text) or text[end] != stop:
                refuse()
            number = number_at(pos)
            if number == 0 and not zero_ok:
                refuse()
            self.diag(b"DIAG: Network address %s %d\n" % (name, number))
            return number, end + 1

        zone, pos = part(0, ord(":"), b"zone", False)
        net, pos = part(pos, ord("/"), b"net", False)
        node, pos = part(pos, ord("."), b"node", True)
        point = number_at(pos)
        self.diag(b"DIAG: Network address point %d\n" % point)
        return [zone, net, node, point]

    # ----- log

    def open_log(self):
        path = self.find(self.logPath)
        if os.path.isdir(path):
            self.say(b"Could not create log file: %s!\n" % self.logPath)
            self.logEnabled = False
            return
        self.logFile = path
        if not os.path.exists(path):
            with open(path, "wb"):
                pass

    def log_transfer(self, name, size, outbound, header):
        entry = (b"Domain %s To: %-15s From: %-15s Sub: %-25s\n"
                 % (b" UUCP" if outbound else b" FidoNet",
                    cstring(bytes(header.toUserName))[:15],
                    cstring(bytes(header.fromUserName))[:15],
                    cstring(bytes(header.subject))[:25]))
        entry += (b"     Date: %s  - Size: %d -> %s\n\n"
                  % (cstring(bytes(header.dateTime)), size, name))
        append(self.logFile, entry.replace(b"\n", b"\r\n"))

    # ----- gateway folder

    def remove_leftover(self):
        """The temporary files a killed run may leave: talvorn.tmp, and
        talvorn.t00 to talvorn.t99, in any letter case."""
        folder = self.host(self.networkDir) if self.networkDir else self.cwd
        try:
            names = os.listdir(folder)
        except OSError:
            return
        for name in names:
            low = name.lower()
            if len(low) != 11 or not low.startswith("talvorn.t"):
                continue
            if low != "talvorn.tmp" and not low[9:].isdigit():
                continue
            full = os.path.join(folder, name)
            if not os.path.isdir(full) or os.path.islink(full):
                os.remove(full)

    def folder_entries(self, folder=None, wanted=None):
        """Names matching *.MSG (any case), or equal to wanted ignoring
        case: regular files and folders, and links to them (the search
        follows a link), ordered by their number, ties by name."""
        if folder is None:
            folder = self.networkDir
        folder = self.host(folder) if folder else self.cwd
        try:
            names = os.listdir(folder)
        except OSError:
            return []
        found = []
        for name in names:
            if wanted is None and not name.lower().endswith(".msg"):
                continue
            if wanted is not None and name.lower() != wanted:
                continue
            full = os.path.join(folder, name)
            if not (os.path.isfile(full) or os.path.isdir(full)):
                continue
            raw = os.fsencode(name)
            found.append((atoi_full(raw), raw, os.stat(full).st_size))
        found.sort()
        return [(raw, size) for _, raw, size in found]

    def find_last_msg_number(self):
        highest = 0
        for name, _ in self.folder_entries():
            number = atoi16(name)
            if number > highest:
                highest = number
        return highest

    def number_taken(self, number):
        folder = self.host(self.networkDir)
        wanted = ("%d.msg" % number)
        try:
            names = os.listdir(folder)
        except OSError:
            return False
        return any(name.lower() == wanted for name in names)

    # ----- message base

    BASE_FILES = [b"msginfo.bbs", b"msgidx.bbs", b"msgtoidx.bbs",
                  b"msghdr.bbs", b"msgtxt.bbs"]

    def check_base_spellings(self):
        """A base file found in two letter cases: which one the board's
        programs use can't be known, so the run ends."""
        for name in self.BASE_FILES:
            found = self.folder_entries(self.raDir, name.decode())
            if len(found) > 1:
                self.fatal(b"Message base file exists in more than one "
                           b"letter case: %s!\n" % b" and ".join(
                               self.raDir + raw for raw, _ in found), 16)

    def open_msgbase(self, append_mode):
        self.base = {}
        # A file made takes the letter case of MSGINFO.BBS: capitals when
        # its name has no small letter, else small letters.
        capitals = False
        for name in self.BASE_FILES:
            path = self.raDir + name
            actual = self.find(path)
            if name == b"msginfo.bbs" and os.path.lexists(actual):
                base = os.path.basename(actual)
                capitals = base == base.upper()
            if name == b"msginfo.bbs" or not append_mode:
                ok = is_file(actual)
            elif os.path.lexists(actual):
                ok = is_file(actual)
            else:
                if capitals:
                    actual = self.find(self.raDir + name.upper())
                ok = os.path.isdir(os.path.dirname(actual) or ".")
                if ok:
                    with open(actual, "wb"):
                        pass
            if not ok:
                self.fatal(b"File: %s could not be opened!\n" % path, 16)
            self.base[name] = actual
            if name == b"msginfo.bbs":
                self.diag(b"DIAG: File %s opened for update\n" % path)
            else:
                self.diag(b"DIAG: File %s opened for %s\n"
                          % (path, b"apppend" if append_mode else b"update"))
        self.freeBlock = (os.path.getsize(self.base[b"msgtxt.bbs"])
                          // 256) & 0xFFFF
        data = read_file(self.base[b"msginfo.bbs"])[:INFO_SIZE]
        if len(data) < INFO_SIZE:
            self.fatal(b"I was unable to read file: MSGINFO.BBS!\n", 19)
        values = struct.unpack("<3h200h", data)
        self.lowMsgNum, self.highMsgNum, self.totalMsgs = values[:3]
        self.boardMsgs = list(values[3:])
        self.diag(b"DIAG: Blk Cnt: %d RA_lowest: %d, RA_highest: %d, "
                  b"RA_total: %d\n" % (self.freeBlock, self.lowMsgNum,
                                       self.highMsgNum, self.totalMsgs))

    def record_count(self):
        return min(os.path.getsize(self.base[b"msgidx.bbs"]) // IDX_SIZE,
                   os.path.getsize(self.base[b"msgtoidx.bbs"]) // TOIDX_SIZE,
                   os.path.getsize(self.base[b"msghdr.bbs"]) // HDR_SIZE)

    def repair_msgbase(self):
        """Undoes what a cut-short add leaves behind and brings the index
        files in line with the headers."""
        changed = False
        files = {}
        for name, size in ((b"msghdr.bbs", HDR_SIZE),
                           (b"msgtoidx.bbs", TOIDX_SIZE),
                           (b"msgidx.bbs", IDX_SIZE)):
            data = read_file(self.base[name])
            whole = len(data) - len(data) % size
            changed |= whole != len(data)
            files[name] = [data[i:i + size] for i in range(0, whole, size)]
        hdrs = files[b"msghdr.bbs"]
        if hdrs:
            last = hdrs[-1]
            num = struct.unpack("<h", last[0:2])[0]
            if (num == ((self.highMsgNum + 1 + 0x8000) & 0xFFFF) - 0x8000
                    and last[26] == self.folderNumber
                    and not last[24] & 0x21):
                for name in (b"msgtoidx.bbs", b"msgidx.bbs"):
                    if len(files[name]) == len(hdrs):
                        files[name].pop()
                hdrs.pop()
                changed = True
        for name in (b"msgtoidx.bbs", b"msgidx.bbs"):
            records = files[name]
            if len(records) > len(hdrs):
                del records[len(hdrs):]
                changed = True
            for h in hdrs[len(records):]:
                deleted = h[24] & 0x01
                if name == b"msgidx.bbs":
                    records.append(struct.pack(
                        "<hB", -1 if deleted else
                        struct.unpack("<h", h[0:2])[0], h[26]))
                else:
                    to = b"* Deleted *" if deleted else h[43:43 + min(h[42],
                                                                     35)]
                    records.append(bytes([len(to)]) + to
                                   + b"\0" * (35 - len(to)))
                changed = True
        for name, records in files.items():
            data = b"".join(records)
            if data != read_file(self.base[name]):
                with open(self.base[name], "wb") as f:
                    f.write(data)
        used = 0      # blocks kept: every claim, to the format's limit
        claimed = 0   # blocks made up: claims within the limit only
        for h in hdrs:
            start, blocks = struct.unpack("<HH", h[8:12])
            if blocks:
                used = max(used, min(start + blocks, 65536))
                if start + blocks <= 65536:
                    claimed = max(claimed, start + blocks)
        txt = self.base[b"msgtxt.bbs"]
        size = os.path.getsize(txt)
        # made up with zero bytes to the end of the last block a header
        # claims (no new text is written where a header points), and to a
        # whole block
        made_up = max(claimed * 256, (size + 255) // 256 * 256)
        if size > used * 256:
            os.truncate(txt, used * 256)
            changed = True
        elif size < made_up:
            append(txt, b"\0" * (made_up - size))
            changed = True
        self.freeBlock = os.path.getsize(txt) // 256
        if changed:
            self.say(b"Warning: message base was repaired!\n")

    def add_to_msgbase(self, header, text):
        if not self.baseChecked:
            self.baseChecked = True
            self.repair_msgbase()
        blocks = (len(text) + 254) // 255
        board = self.folderNumber
        if (self.highMsgNum == 32767 or self.totalMsgs == 32767
                or self.boardMsgs[board - 1] == 32767
                or self.record_count() >= 32768
                or self.freeBlock + blocks > 65536):
            self.fatal(b"ERROR: Message base is full, message not added!\n",
                       18)
        self.highMsgNum += 1
        self.totalMsgs += 1
        self.boardMsgs[board - 1] += 1
        block_data = b""
        for start in range(0, len(text), 255):
            piece = text[start:start + 255]
            if len(piece) == 255:
                block_data += b"\xff" + piece
            else:
                block_data += (bytes([len(piece) + 1]) + piece
                               + b"\0" * (255 - len(piece)))
        post_date, post_time = date_to_post(bytes(header.dateTime), self.out)
        msg_attr, net_attr = attr_map(header.attribute)
        record = struct.pack(
            HDR_FORMAT, self.highMsgNum, header.replyTo, header.nextReply, 0,
            self.freeBlock, blocks, header.destNet, header.destNode,
            header.origNet, header.origNode, header.destZone & 0xFF,
            header.origZone & 0xFF, 0, msg_attr, net_attr, board & 0xFF)
        record += (bytes([5]) + post_time + bytes([8]) + post_date
                   + pstring(cstring(bytes(header.toUserName)), 35)
                   + pstring(cstring(bytes(header.fromUserName)), 35)
                   + pstring(cstring(bytes(header.subject)), 72))
        assert len(record) == HDR_SIZE
        append(self.base[b"msgtxt.bbs"], block_data)
        append(self.base[b"msghdr.bbs"], record)
        append(self.base[b"msgtoidx.bbs"],
               pstring(cstring(bytes(header.toUserName)), 35))
        append(self.base[b"msgidx.bbs"],
               struct.pack("<hB", self.highMsgNum, board & 0xFF))
        write_at(self.base[b"msginfo.bbs"], 0, struct.pack(
            "<3h200h", self.lowMsgNum, self.highMsgNum, self.totalMsgs,
            *self.boardMsgs))
        self.freeBlock += blocks

    # ----- inbound toss

    def toss_inbound(self):
        self.say(b"    Searching UUCP -> %s\n" % self.networkDir)
        for name, size in self.folder_entries():
            self.toss_msg_file(name, size)

    def toss_msg_file(self, name, size):
        shown = self.networkDir + name
        full = self.host(shown)
        self.diag(b"DIAG: Search %s\n" % shown)
        if not is_file(full):
            # a folder, or a link: never opened through
            self.say(b"Warning: can't open file: %s!\n" % shown)
            return
        data = read_file(full)
        if len(data) < STORED_HDR:
            self.say(b"Warning: can't read file: %s!\n" % shown)
            return
        header = StoredHeader(data[:STORED_HDR])
        sender = cstring(bytes(header.fromUserName))
        if not ieq(sender, b"uucp"):
            return
        if header.attribute & 0x0100 and not self.testMode:
            return
        text = data[STORED_HDR:]
        if (len(text) + 254) // 255 > 65535:
            # more blocks than numBlocks can count, in any base
            self.say(b"Warning: message too large for the message base: "
                     b"%s!\n" % shown)
            return
        # The nodes made here let the run delete and write every file.
        recipient = find_recipient(text)
        if recipient is not None:
            set_cstring(header.toUserName, recipient)
        self.add_to_msgbase(header, text)
        self.diag(b"DIAG: Toss %s to Remote Access -> %s\n"
                  % (name, cstring(bytes(header.toUserName))))
        if self.logEnabled:
            self.log_transfer(name, size, False, header)
        self.movedToFidonet += 1
        if not self.keepInbound:
            os.remove(full)
            return
        marked = (b"." + sender)[:35]
        set_cstring(header.fromUserName, marked)
        write_at(full, 0, header.pack())

    # ----- outbound export

    def claim_faults(self):
        """Record index -> what keeps the text blocks a live header claims
        from being its own: past the 65536 a block number can address,
        past the whole blocks of MSGTXT.BBS, or shared with another."""
        hdr = read_file(self.base[b"msghdr.bbs"])
        blocks_in_file = os.path.getsize(self.base[b"msgtxt.bbs"]) // 256
        claims = []
        for n in range(len(hdr) // HDR_SIZE):
            record = hdr[n * HDR_SIZE:(n + 1) * HDR_SIZE]
            start, blocks = struct.unpack("<HH", record[8:12])
            if blocks and not record[24] & 0x01:
                claims.append((n, start, start + blocks))
        faults = {}
        for n, start, end in claims:
            if end > 65536:
                faults[n] = b"past the 65536 blocks MSGTXT.BBS can hold"
            elif end > blocks_in_file:
                faults[n] = b"past the end of MSGTXT.BBS"
            elif any(m != n and s < end and start < e for m, s, e in claims):
                faults[n] = b"of another message"
        return faults

    def export_outbound(self):
        self.say(b"    Searching FidoNet -> %s\n" % self.raDir)
        faults = self.claim_faults()
        for n in range(32768):  # record indexes are 16 bits
            hdr = read_file(self.base[b"msghdr.bbs"])
            record = hdr[n * HDR_SIZE:(n + 1) * HDR_SIZE]
            if len(record) < HDR_SIZE:
                return
            deleted = record[24] & 0x01
            if (record[24] & 0x20 and not deleted
                    and record[26] == self.folderNumber
                    and record[43:47].lower() == b"uucp"):
                if n in faults:
                    self.say(b"Warning: message %d claims text %s, left "
                             b"waiting!\n" % (struct.unpack("<h",
                                                            record[0:2])[0],
                                              faults[n]))
                    continue
                self.export_record(n, bytearray(record))

    def export_record(self, n, record):
        # A folder without a numbered message starts at 2: the gateway
        # keeps 1 as its mark of the highest number.
        number = max(self.lastMsgNumber, 1) + 1
        while number <= 32767 and self.number_taken(number):
            number += 1
        if number > 32767:
            self.fatal(b"I was unable to create message file!\n", 24)
        self.lastMsgNumber = number
        shown = self.networkDir + b"%d.msg" % number
        self.diag(b"DIAG: Created: %s\n" % shown)

        who_from = bytes(record[79:79 + min(record[78], 35)])
        subject = bytes(record[115:115 + min(record[114], 72)])
        header = StoredHeader(b"\0" * STORED_HDR)
        header.fromUserName[0:len(who_from)] = who_from
        header.toUserName[0:4] = b"uucp"
        header.subject[0:len(subject)] = subject
        header.dateTime[:] = post_to_date(bytes(record[34:42]),
                                          bytes(record[28:33]))
        header.attribute = 0x0382 if self.holdOutbound else 0x0182
        (header.origZone, header.origNet, header.origNode,
         header.origPoint) = self.systemAddress
        (header.destZone, header.destNet, header.destNode,
         header.destPoint) = self.gateAddress

        # The stored message is made before its text is read.
        if not os.path.isdir(self.host(self.networkDir)):
            self.fatal(b"I was unable to create message file!\n", 24)
        start_block, num_blocks = struct.unpack("<HH", record[8:12])
        txt = read_file(self.base[b"msgtxt.bbs"])
        text = b""
        control = None    # the control line being passed over
        ended = False     # a 0x01 in it ended the line a charset can be
        charset = None    # the first CHRS or CHARSET line

        def charset_line(control):
            return charset is None and (ieq(control, b"CHRS:")
                                        or ieq(control, b"CHARSET:"))
        for b in range(num_blocks):
            block = txt[(start_block + b) * 256:(start_block + b + 1) * 256]
            if len(block) < 256:
                self.fatal(b"Copy of message incompleate!\n", 27)
            for ch in block[1:1 + block[0]]:
                if ch == 0:
                    continue  # a zero byte would end the stored text
                if control is None:
                    if ch == 1:
                        control, ended = b"", False
                    else:
                        text += bytes([ch])
                elif ch == 13:
                    if charset_line(control):
                        charset = control
                    control = None
                elif ch == 1 and not ended:
                    # the charset line ends at the next 0x01 too; the rest
                    # up to the CR is passed over all the same
                    if charset_line(control):
                        charset = control
                    ended = True
                elif not ended:
                    control += bytes([ch])
        body = header.pack()
        if self.kludgesEnabled:
            body += self.kludges(header, number)
            if charset is not None:
                body += b"\x01" + charset + b"\r\n"
        body += text + b"\r"
        if self.originLines:
            for line in self.originLines:
                body += line + b"\r"
            body += b"\r"
        body += b"--- TALVORN 1.4\r"
        self.movedToUucp += 1

        body, found = self.fix_recipient_line(shown, body)
        with open(self.host(shown), "wb") as f:
            f.write(body)
        if self.logEnabled:
            self.log_transfer(shown, num_blocks * 255, True, header)
        if not found:
            self.diag(b"DIAG: No to: address found!\n")
            name_len = record[78]
            name = bytes(record[79:79 + min(name_len, 35)])
            record[42] = name_len
            record[43:43 + len(name)] = name
            if len(name) < 35:
                record[43 + len(name)] = 0
            record[78] = 7
            record[79:87] = b"TALVORN\0"
            record[114] = 20
            record[115:136] = b"TO: ADDRESS MISSING!\0"
            entry = bytes([len(name)]) + name
            entry += b"\0" * (TOIDX_SIZE - len(entry))
            write_at(self.base[b"msgtoidx.bbs"], n * TOIDX_SIZE, entry)
        record[24] &= ~0x20 & 0xFF
        write_at(self.base[b"msghdr.bbs"], n * HDR_SIZE, bytes(record))

    def kludges(self, header, number):
        t = int(self.clock(number))
        serial = msgid_serial(number, t)
        lines = b"\x01MSGID: %d:%d/%d.%d %08x\r\n" % (
            header.origZone, header.origNet, header.origNode,
            header.origPoint, serial)
        if self.immediateFlag:
            lines += b"\x01FLAGS IMM, DIR\r\n"
        if self.systemAddress[3] != 0:
            lines += b"\x01FMPT %d\r\n" % header.origPoint
        if header.destPoint != 0:
            lines += b"\x01TOPT %d\r\n" % header.destPoint
        if self.systemAddress[0] != header.destZone:
            lines += b"\x01INTL %d:%d/%d.%d %d:%d/%d.%d\r\n" % (
                header.destZone, header.destNet, header.destNode,
                header.destPoint, *self.systemAddress)
        return lines

    def fix_recipient_line(self, shown, body):
        """Moves the "to:" lines to the top of a new stored message.
        Returns the new file bytes and whether a "to:" line was found."""
        head = bytearray(body[:STORED_HDR])
        text = body[STORED_HDR:]
        tos = []      # the "to:" lines, first found first
        others = []   # every other line, in its order
        found = False
        rewrite = False
        pos = 0
        while pos < len(text):
            end = text.find(b"\r", pos, pos + 400)
            if end >= 0:
                piece = text[pos:end + 1]
            else:
                piece = text[pos:pos + 400]
                start = skip_white(piece, 0)
                if len(piece) == 400 and is_to_line(piece):
                    # a "to:" line is never cut: it goes on to its CR
                    cr = text.find(b"\r", pos)
                    piece = text[pos:] if cr < 0 else text[pos:cr + 1]
            pos += len(piece)
            ends_cr = piece.endswith(b"\r")
            line = piece[:-1] if ends_cr else piece
            start = skip_white(line, 0)
            if is_to_line(line):
                found = True
                if not line.startswith(b"To: "):
                    rewrite = True
                    line = b"To: " + line[skip_white(line, start + 3):]
                if others:
                    rewrite = True   # it moves up past other lines
                tos.append(line + b"\r")
            else:
                others.append(line + (b"\r" if ends_cr else b""))
        lines = tos + others
        if not found:
            attribute = struct.unpack("<H", head[186:188])[0] | 0x0208
            head[186:188] = struct.pack("<H", attribute)
            return bytes(head) + text, False
        if not rewrite:
            return body, True
        self.diag(b"DIAG: rewrite text: %s\n" % shown)
        return bytes(head) + b"".join(lines), True

    # ----- gateway listing

    def list_gateways(self):
        count = 0
        zone = 1
        net = 1
        in_net = self.listAll
        if not self.nodelistPath:
            self.fatal(b"No nodelist directory was offered!\n", 21)
        actual = self.find(self.nodelistPath)
        if not is_file(actual):
            self.fatal(b"Can't find nodelist file: %s!\n" % self.nodelistPath,
                       22)
        my_zone, my_net = self.systemAddress[0], self.systemAddress[1]
        for line in text_lines(dos_text(read_file(actual))):
            line = cstring(line)
            if ieq(line, b"zone"):
                zone = atoi16(line, 5)
                if not self.listAll and in_net and zone != my_zone:
                    break
            elif ieq(line, b"host"):
                net = atoi16(line, 5)
                if not self.listAll and in_net and net != my_net:
                    break
            if not in_net and zone == my_zone and net == my_net:
                in_net = True
            if in_net and (b"GUUCP" in line or b",UUCP" in line):
                self.print_gateway(line, zone, net)
                count += 1
        self.say(b"\nThere were %d entries located\n" % count)

    def print_gateway(self, line, zone, net):
        comma = line.find(b",")
        if comma < 0:
            return
        node = atoi_full(line, comma + 1)
        pos = line.find(b",", comma + 1)
        if pos < 0:
            return
        fields = []
        for _ in range(4):
            end = line.find(b",", pos + 1)
            if end < 0:
                return
            fields.append(line[pos + 1:end][:101])
            pos = end
        system, location, sysop, phone = fields
        if not phone or phone[0] not in DIGITS:
            return
        baud = atoi_full(line, pos + 1)
        address = b"%d:%d/%d" % (zone, net, node)
        self.say(b"%-15s %-30s - %-30s\n                [Sysop: %s] %s "
                 b"(Baud: %d)\n\n" % (address, system[:30], location[:30],
                                      sysop, phone, baud))


def find_recipient(text):
    """The name from the first "to:" line of a stored message text, or
    None when there is none."""
    pos = 0
    while pos < len(text):
        end = text.find(b"\r", pos)
        if end < 0:
            return None
        raw = text[pos:end].replace(b"\n", b"")
        pos = end + 1
        if raw[:1] == b"\x01":
            continue
        line = cstring(raw[:500] + b"\r")
        start = skip_white(line, 0)
        if not ieq(line[start:], b"to:"):
            continue
        rest = line[skip_white(line, start + 3):]
        if rest.endswith(b"\r"):
            rest = rest[:-1]
        return set_recipient(rest)
    return None


def set_recipient(text):
    # An address in angle brackets: the inside of the last pair with an "@".
    pairs = re.findall(rb"<([^<>]*)>", text)
    inside = [pair for pair in pairs if b"@" in pair]
    if inside:
        text = inside[-1]
    # Before the "@", a "_" is a blank, as a ".": it parts the name, and in
    # the second part it is a blank (a "." there stays). The text has no
    # zero byte, which stands for such a "_" here.
    at = text.find(b"@")
    if at >= 0:
        text = text[:at].replace(b"_", b"\x00") + text[at:]
    first = b""
    pos = 0
    while len(first) < 15 and pos < len(text) and text[pos] not in b".@\x00":
        first += text[pos:pos + 1]
        pos += 1
    if pos >= len(text) or text[pos] == ord("@"):
        return first
    while pos < len(text) and text[pos] not in b".\x00":
        pos += 1
    if pos >= len(text):
        return first
    pos += 1
    second = b""
    while len(second) < 15 and pos < len(text) and text[pos] != ord("@"):
        second += text[pos:pos + 1]
        pos += 1
    return first + b" " + second.replace(b"\x00", b" ")


def msgid_serial(number, t):
    """The MSGID serial of the stored message of that number made at t."""
    return ((number + 1) * t) & 0xFFFFFFFF


def run_model(cwd, args, env, clock):
    """One whole run; returns (stdout text, exit code)."""
    run = Run(cwd, list(args), dict(env), clock)
    try:
        code = run.main()
    except Exit as stop:
        code = stop.code
    return b"".join(run.out).decode("latin-1"), code
