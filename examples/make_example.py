#!/usr/bin/env python3
"""Makes the binary files of the example node: the message base in ra/, the
stored messages from the gateway in gate/, and the nodelist NODELIST.TXT.

    python3 examples/make_example.py [folder]

writes them into folder (default: the folder of this script). Every system,
person and address in them is invented. The records are laid out here with
struct, field by field, so the files can be read and changed without the
program.
"""
import os
import struct
import sys

# --- record layouts -----------------------------------------------------


def cstr(text, width):
    """A NUL-terminated text field of a stored message header."""
    data = text.encode("latin-1")
    assert len(data) < width
    return data + b"\0" * (width - len(data))


def pstr(text, capacity):
    """A length-prefixed text field of a message base record."""
    data = text.encode("latin-1")
    assert len(data) <= capacity
    return bytes([len(data)]) + data + b"\0" * (capacity - len(data))


def stored_message(frm, to, subject, date, text, orig=(0, 0, 0, 0),
                   dest=(0, 0, 0, 0), attribute=0):
    """A stored message: the 190-byte header, then the text. orig and dest
    are (zone, net, node, point)."""
    header = (cstr(frm, 36) + cstr(to, 36) + cstr(subject, 72)
              + cstr(date, 20))
    # timesRead destNode origNode cost origNet destNet destZone origZone
    # destPoint origPoint replyTo attribute nextReply
    header += struct.pack("<hhhhhhhhhhhHh", 0, dest[2], orig[2], 0, orig[1],
                          dest[1], dest[0], orig[0], dest[3], orig[3], 0,
                          attribute, 0)
    assert len(header) == 190
    return header + text


class MessageBase:
    """The five files of a Remote Access message base, built message by
    message."""

    def __init__(self):
        self.high = 0
        self.boards = [0] * 200
        self.idx = b""
        self.toidx = b""
        self.hdr = b""
        self.txt = b""

    def add(self, board, to, frm, subject, date, time, text, msg_attr=0,
            net_attr=0):
        self.high += 1
        self.boards[board - 1] += 1
        start = len(self.txt) // 256
        blocks = 0
        while text:
            piece, text = text[:255], text[255:]
            self.txt += bytes([len(piece)]) + piece + b"\0" * (255 - len(piece))
            blocks += 1
        self.idx += struct.pack("<hB", self.high, board)
        self.toidx += pstr(to, 35)
        # msgNum prevReply nextReply timesRead startBlock numBlocks destNet
        # destNode origNet origNode destZone origZone cost msgAttr netAttr
        # board
        record = struct.pack("<hhhhHHhhhhBBhBBB", self.high, 0, 0, 0, start,
                             blocks, 0, 0, 250, 10, 2, 2, 0, msg_attr,
                             net_attr, board)
        record += (pstr(time, 5) + pstr(date, 8) + pstr(to, 35)
                   + pstr(frm, 35) + pstr(subject, 72))
        assert len(record) == 187
        self.hdr += record

    def files(self):
        info = struct.pack("<hhh200h", 1, self.high, self.high, *self.boards)
        return {"ra/MSGINFO.BBS": info, "ra/MSGIDX.BBS": self.idx,
                "ra/MSGTOIDX.BBS": self.toidx, "ra/MSGHDR.BBS": self.hdr,
                "ra/MSGTXT.BBS": self.txt}


def lines(*text):
    """Message text: every line ends with a CR."""
    return "".join(line + "\r" for line in text).encode("latin-1")


# --- the example node: 2:250/10, its gateway 2:250/99, board 5 -------------

WAITING = 0x20   # msgAttr: the message waits to be sent out
PRIVATE = 0x08
LOCAL = 0x0100   # stored message attribute


def message_base():
    base = MessageBase()
    base.add(5, "All", "Sysop Talvorn", "Welcome to Internet mail",
             "03-12-95", "09:00", lines(
                 "This board carries mail to and from the Internet.",
                 "",
                 "Write your message to uucp and put the address on the",
                 "first line of the text, like this:",
                 "",
                 "To: someone@example.org",
                 "",
                 "Replies from the Internet arrive here, addressed to you."))
    base.add(5, "uucp", "Ada Lindqvist", "Meeting next week", "03-14-95",
             "18:30", b"\x01MSGID: 2:250/10 2f6a0001\r" + lines(
                 "To: bjorn@example.org",
                 "",
                 "Hi Bjorn,",
                 "",
                 "are we still on for Tuesday? I can bring the printouts of",
                 "the nodelist and the notes from the last meeting of the",
                 "club, and Henrik says he will come along as well if his",
                 "train is on time. The room is booked from ten to twelve.",
                 "",
                 "Ada"), msg_attr=WAITING)
    base.add(5, "Ada Lindqvist", "Henrik Moller", "Re: Welcome to Internet mail",
             "03-14-95", "19:12", lines(
                 "Thanks, this works nicely. I will try the mailing list."),
             msg_attr=PRIVATE)
    # The address line is not in its final form yet: the export puts it
    # right and first.
    base.add(5, "UUCP", "Henrik Moller", "Subscribe", "03-15-95", "08:05",
             b"\x01MSGID: 2:250/10 2f6a0002\r" + lines(
                 "Please add me to the list.",
                 "to:list-request@lists.example.net",
                 "subscribe fidonet-gate"), msg_attr=WAITING)
    # No To: line: this one goes back to its author.
    base.add(5, "uucp", "Sven Olsen", "Hello out there", "03-15-95", "22:47",
             lines("Hello Internet,", "", "is anybody reading this?", "",
                   "Sven"), msg_attr=WAITING)
    # Waiting on another board, which another gateway serves.
    base.add(7, "uucp", "Mats Harbour", "For the other gateway", "03-16-95",
             "07:30", lines("To: mats@example.net", "Board seven."),
             msg_attr=WAITING)
    return base.files()


def gateway_folder():
    node, gate = (2, 250, 10, 0), (2, 250, 99, 0)
    return {
        "gate/1.MSG": stored_message(
            "uucp", "Sysop Talvorn", "Re: Meeting next week",
            "14 Mar 95  21:02:11", lines(
                "From: bjorn@example.org",
                "to: Ada.Lindqvist@f10.n250.z2.fidonet.org",
                "Subject: Re: Meeting next week",
                "",
                "Yes, Tuesday at ten. See you there.",
                "",
                "Bjorn"), orig=gate, dest=node),
        "gate/2.MSG": stored_message(
            "uucp", "Sysop Talvorn", "Your gateway account",
            "15 Mar 95  06:40:00", lines(
                "From: postmaster@example.org",
                "TO: sven.olsen@f10.n250.z2.fidonet.org",
                "",
                "Your address on the Internet is",
                "sven.olsen@f10.n250.z2.fidonet.org"), orig=gate, dest=node),
        "gate/3.MSG": stored_message(
            "UUCP", "Sysop Talvorn", "Welcome to fidonet-gate",
            "15 Mar 95  09:15:42", b"\x01PID: example gateway\r" + lines(
                "From: list-request@lists.example.net",
                "   To: Henrik.Moller@f10.n250.z2.fidonet.org",
                "",
                "Welcome to the fidonet-gate mailing list."),
            orig=gate, dest=node),
        # Netmail of the node itself, not from the gateway: left alone.
        "gate/4.MSG": stored_message(
            "Areafix", "Sysop Talvorn", "Your areafix request",
            "15 Mar 95  10:00:00", lines("Connected areas: FIDOGATE."),
            orig=(2, 250, 1, 0), dest=node, attribute=LOCAL),
    }


NODELIST = [
    ";A FidoNet nodelist excerpt for the TALVORN example -- invented systems",
    ";A",
    ";S Gateways to the Internet carry a UUCP gateway flag.",
    ";",
    "Zone,1,North_America_Coord,Anytown_USA,Alice_Admin,1-555-100-0000,9600,CM,XA,V32B",
    "Host,100,Lakeside_Net,Lakeside_MN,Carl_Host,1-555-100-0100,9600,CM,XA",
    ",1,Lakeside_Internet_Gate,Lakeside_MN,Dana_Gate,1-555-100-0101,14400,CM,XA,V32B,GUUCP",
    ",2,Pine_Cone_BBS,Pine_River_MN,Ed_Pine,1-555-100-0102,2400,XA",
    ",3,Northwoods_Mailer,Bemidji_MN,Fay_North,1-555-100-0103,9600,XA,V32,UUCP",
    "Host,120,Prairie_Net,Fargo_ND,Gus_Host,1-555-120-0100,9600,CM,XA",
    ",7,Prairie_Gateway,Fargo_ND,Hal_Prairie,-Unpublished-,9600,XA,GUUCP",
    ",8,Wheat_Field_BBS,Fargo_ND,Ivy_Wheat,1-555-120-0108,2400,XA",
    "Zone,2,Europe_Coord,Hamburg_DE,Jens_Zone,49-40-555-0000,9600,CM,XA",
    "Region,24,Northern_Germany,Kiel_DE,Karl_Region,49-431-555-0024,9600,CM,XA",
    "Host,250,Hanse_Net,Hamburg_DE,Lena_Host,49-40-555-0250,9600,CM,XA,GUUCP",
    ",10,Talvorn_Example_BBS,Hamburg_DE,Sysop_Talvorn,49-40-555-0010,14400,CM,XA,V32B",
    ",20,Harbour_Lights,Hamburg_DE,Mats_Harbour,49-40-555-0020,9600,XA",
    ",99,Hanse_UUCP_Gateway,Hamburg_DE,Nina_Gate,49-40-555-0099,14400,CM,XA,V32B,GUUCP",
    ",101,Elbe_Mail_Exchange,Hamburg_DE,Ole_Elbe,-Unpublished-,9600,XA,GUUCP",
    ",102,Speicherstadt_BBS,Hamburg_DE,Paul_Speicher,49-40-555-0102,2400,XA,guucp",
    "Host,251,Weser_Net,Bremen_DE,Quinn_Host,49-421-555-0251,9600,CM,XA",
    ",1,Weser_Internet_Link,Bremen_DE,Rita_Weser,49-421-555-0001,9600,XA,UUCP",
    "Zone,3,Pacific_Coord,Wellington_NZ,Sam_Zone,64-4-555-0000,9600,CM,XA",
    "Host,300,Kiwi_Net,Auckland_NZ,Tia_Host,64-9-555-0300,9600,CM,XA",
    ",4,Kiwi_Gateway_Services_and_Mail_Exchange,Auckland_NZ,Uma_Kiwi,64-9-555-0004,14400,XA,V32B,GUUCP",
]


def nodelist():
    """DOS text, as nodelists are distributed: CR LF and a Ctrl-Z at the
    end."""
    return ("\r\n".join(NODELIST) + "\r\n\x1a").encode("latin-1")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.abspath(__file__))
    files = message_base()
    files.update(gateway_folder())
    files["NODELIST.TXT"] = nodelist()
    for rel, data in sorted(files.items()):
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        print("%-20s %6d bytes" % (rel, len(data)))


if __name__ == "__main__":
    main()
