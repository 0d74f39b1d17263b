"""What a disk could hold after a power cut during a recorded run.

A run is recorded with strace (strace_log), every byte written included.
Recording turns the calls on the files under one folder into changes: data
changes of a file (write, truncate, each with the file's size after it),
namespace changes (create, link, unlink, rename, mkdir, rmdir) and syncs
(fsync or fdatasync of a file, fsync of a folder, sync). Files are followed
by inode, so a file renamed, unlinked while open or made without a name
(O_TMPFILE, linked later) keeps its data.

A cut after change c leaves the durable part of changes 0..c on the disk,
and of the rest what the file system may have kept:

strict (POSIX and no more): an fsync or fdatasync of a file makes its data
  and size durable, an fsync of a folder its entries. Every other data
  change and namespace change is kept or lost on its own (a rename as one
  change: its target names the old file or the new one, never neither), and
  a file's size apart from its data: any size it had since its durable one.
  A size kept beyond the data kept reads as zeros; data kept beyond the size
  is cut.
ext4 (ordered, like ext4's data=ordered): namespace changes are kept in
  order up to some point; a sync of a folder, an fsync, and an fdatasync of
  a file whose size changed commit every namespace change before them. Every
  data change made before the last namespace change kept is kept (data
  reach the disk before the metadata written after them); after it, each
  file keeps its remaining data changes in order up to some point, and its
  size is the one after the last change kept.
pages (a file system that journals no data, or none at all): names and sizes
  as on the strict model, but a file's data reach the disk a 4 KiB page at a
  time: each page a change touched since the file's last sync holds, on its
  own, its bytes as they were at that sync or after any one of the later
  changes. A write that spans pages can so be kept in part; a page not kept
  past the old end of a file whose new size is kept reads as zeros.

State(...).files() is the content of such a disk: relative path -> bytes,
and the folders. states() gives, for a cut, the two extremes (nothing that
was not synced kept; everything kept, which is what a kill leaves) and a
number of states drawn at random by each model.
"""
import os
import random

from strace_log import call_path, quoted, split_args

DATA = ("write", "trunc")
NAMES = ("create", "link", "unlink", "rename", "mkdir", "rmdir")
SYNCS = ("fsync", "fdatasync", "dirsync", "syncall")
PAGE = 4096
NEVER = float("inf")
# Calls that change files this model does not follow: a run that makes one
# on a file of the node can't be judged by it.
UNFOLLOWED = {"copy_file_range", "sendfile", "sendfile64", "splice",
              "fallocate", "mmap"}


class Change:
    """One change of the disk: kind (DATA, NAMES or SYNCS), the call it came
    from, and what it changes. ino: the file; path, path2: relative paths;
    offset, data: a write; size: the file's size after a data change."""

    __slots__ = ("kind", "call", "ino", "path", "path2", "offset", "data",
                 "size", "commits")

    def __init__(self, kind, call, ino=None, path=None, path2=None,
                 offset=0, data=b"", size=None, commits=False):
        self.kind, self.call, self.ino = kind, call, ino
        self.path, self.path2 = path, path2
        self.offset, self.data, self.size = offset, data, size
        self.commits = commits  # a sync that commits the ext4 journal

    def folders(self):
        """The folders whose entries a namespace change changes."""
        found = {os.path.dirname(self.path)}
        if self.path2 is not None:
            found.add(os.path.dirname(self.path2))
        return found

    def __repr__(self):
        where = self.path or ("inode %s" % self.ino)
        if self.path2:
            where += " -> " + self.path2
        return "%s %s (%s)" % (self.kind, where, describe(self.call))


def describe(call):
    """A call as a line of a report: its place in the run, name and file."""
    if call is None:
        return "-"
    return "call %d %s %s" % (call.index, call.name, call_path(call) or "")


def snapshot(root):
    """The files and folders under root: ({relative path: bytes}, {relative
    folder}), the root itself as ""."""
    files, folders = {}, {""}
    for folder, subfolders, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        rel = "" if rel == "." else rel
        folders.add(rel)
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                files[os.path.join(rel, name)] = f.read()
    return files, folders


class Handle:
    """An open file description: the inode (or folder) and the offset."""

    def __init__(self, ino=None, folder=None, append=False, synced=None):
        self.ino, self.folder, self.append, self.pos = ino, folder, append, 0
        # O_SYNC or O_DSYNC: every write synced as it returns
        self.synced = synced


class Recording:
    """The changes a run made to the files under root, which held before
    the run what snapshot(root) gave."""

    def __init__(self, root, before, calls):
        self.root = os.path.normpath(root)
        files, folders = before
        self.initial_names = {}
        self.initial_data = {}
        for ino, (path, data) in enumerate(sorted(files.items())):
            self.initial_names[path] = ino
            self.initial_data[ino] = data
        self.initial_folders = set(folders)
        self.next_ino = len(files)
        self.names = dict(self.initial_names)
        self.folders = set(folders)
        self.sizes = {ino: len(d) for ino, d in self.initial_data.items()}
        self.meta_dirty = set()  # inodes whose size changed since a sync
        self.handles = {}
        self.cwd = None
        self.changes = []
        pids = set()
        for call in calls:
            if call.ok() and self.follow(call):
                pids.add(call.pid)
        if len(pids) > 1:
            raise ValueError("more than one process changed files: %r"
                             % sorted(pids))
        self.durability()

    # ---------------------------------------------------------- the calls

    def inside(self, path):
        """path relative to root, or None when it is not under root."""
        if path is None or not path.startswith("/"):
            return None
        path = os.path.normpath(path)
        if path == self.root:
            return ""
        if path.startswith(self.root + "/"):
            return path[len(self.root) + 1:]
        return None

    def resolve(self, call, dir_arg, path_arg):
        """The path a call names (absolute), from its folder fd argument
        (None: relative to the folder -y shows for AT_FDCWD) and its path
        argument."""
        path = call.path(path_arg)
        if path.startswith("/"):
            return os.path.normpath(path)
        base = call.fd_path(dir_arg) if dir_arg is not None else None
        base = base or self.cwd
        if base is None:
            raise ValueError("a relative path without its folder: %r" % call)
        return os.path.normpath(os.path.join(base, path))

    def add(self, kind, call, **fields):
        self.changes.append(Change(kind, call, **fields))

    def new_ino(self):
        ino = self.next_ino
        self.next_ino += 1
        self.sizes[ino] = 0
        return ino

    def follow(self, call):
        """Takes in one call that succeeded; returns True when it changed a
        file under root."""
        name = call.name
        before = len(self.changes)
        for arg in call.args[:3]:
            if arg.startswith("AT_FDCWD<"):
                self.cwd = call.fd_path(call.args.index(arg))
        if name in ("open", "creat"):
            self.open(call, None, 0, "O_CREAT|O_WRONLY|O_TRUNC"
                      if name == "creat" else None)
        elif name == "openat":
            self.open(call, 0, 1, None)
        elif name == "close":
            self.handles.pop(call.fd(0), None)
        elif name in ("dup", "dup2", "dup3") or (
                name == "fcntl" and call.args[1].startswith("F_DUPFD")):
            handle = self.handles.get(call.fd(0))
            self.handles.pop(call.result, None)
            if handle is not None:
                self.handles[call.result] = handle
        elif name in ("write", "writev", "pwrite64", "pwritev", "pwritev2"):
            self.write(call)
        elif name in ("read", "readv"):
            handle = self.handles.get(call.fd(0))
            if handle is not None:
                handle.pos += call.result
        elif name == "lseek":
            handle = self.handles.get(call.fd(0))
            if handle is not None:
                handle.pos = call.result
        elif name == "ftruncate":
            handle = self.handles.get(call.fd(0))
            if handle is not None and handle.ino is not None:
                self.truncate(call, handle.ino, call.number(1))
        elif name == "truncate":
            path = self.inside(self.resolve(call, None, 0))
            if path is not None:
                self.truncate(call, self.names[path], call.number(1))
        elif name in ("rename", "renameat", "renameat2"):
            self.rename(call)
        elif name in ("link", "linkat"):
            self.link(call)
        elif name in ("unlink", "unlinkat", "rmdir"):
            self.unlink(call)
        elif name in ("mkdir", "mkdirat"):
            path = self.inside(self.resolve(
                call, 0 if name == "mkdirat" else None,
                1 if name == "mkdirat" else 0))
            if path is not None:
                self.folders.add(path)
                self.add("mkdir", call, path=path)
        elif name in ("fsync", "fdatasync"):
            self.sync(call)
        elif name in ("sync", "syncfs"):
            self.add("syncall", call, commits=True)
            self.meta_dirty.clear()
        elif name in UNFOLLOWED:
            self.unfollowed(call)
        return len(self.changes) > before

    def unfollowed(self, call):
        fd = 4 if call.name == "mmap" else 0
        if call.name == "mmap" and not ("MAP_SHARED" in call.flags(3)
                                        and "PROT_WRITE" in call.flags(2)):
            return
        if call.fd(fd) in self.handles or (call.name == "copy_file_range"
                                           and call.fd(2) in self.handles):
            raise ValueError("a change this model does not follow: %r" % call)

    def open(self, call, dir_arg, path_arg, flags):
        flags = set((flags or call.args[path_arg + 1]).split("|"))
        path = self.inside(self.resolve(call, dir_arg, path_arg))
        fd = call.result
        self.handles.pop(fd, None)
        if path is None:
            return
        if "O_TMPFILE" in flags:
            ino = self.new_ino()
            self.meta_dirty.add(ino)
            self.handles[fd] = Handle(ino)
            return
        if "O_DIRECTORY" in flags or path in self.folders:
            self.handles[fd] = Handle(folder=path)
            return
        writing = bool(flags & {"O_WRONLY", "O_RDWR"})
        if path in self.names:
            ino = self.names[path]
            if "O_TRUNC" in flags and writing and self.sizes[ino]:
                self.truncate(call, ino, 0)
        elif "O_CREAT" in flags:
            ino = self.new_ino()
            self.names[path] = ino
            self.meta_dirty.add(ino)
            self.add("create", call, ino=ino, path=path)
        else:
            raise ValueError("opened a file the recording does not know: %r"
                             % call)
        synced = "fsync" if "O_SYNC" in flags else \
            "fdatasync" if "O_DSYNC" in flags else None
        self.handles[fd] = Handle(ino, append="O_APPEND" in flags,
                                  synced=synced)

    def write(self, call):
        handle = self.handles.get(call.fd(0))
        if handle is None or handle.ino is None:
            return
        if call.name in ("write", "pwrite64"):
            data = call.string(1)
        else:
            data = b"".join(iovec_bases(call.args[1]))
        data = data[:call.result]
        if len(data) != call.result:
            raise ValueError("fewer bytes shown than written: %r" % call)
        positioned = call.name.startswith("p")
        if positioned:
            offset = call.number(3)
        elif handle.append:
            offset = self.sizes[handle.ino]
        else:
            offset = handle.pos
        if not positioned:
            handle.pos = offset + len(data)
        if not data:
            return
        size = max(self.sizes[handle.ino], offset + len(data))
        if size != self.sizes[handle.ino]:
            self.meta_dirty.add(handle.ino)
        self.sizes[handle.ino] = size
        self.add("write", call, ino=handle.ino, offset=offset, data=data,
                 size=size)
        flags = call.flags(4) if call.name == "pwritev2" else set()
        if handle.synced or flags & {"RWF_SYNC", "RWF_DSYNC"}:
            kind = "fsync" if handle.synced == "fsync" or \
                "RWF_SYNC" in flags else "fdatasync"
            self.file_sync(call, handle.ino, kind)

    def truncate(self, call, ino, size):
        if size != self.sizes[ino]:
            self.meta_dirty.add(ino)
        self.sizes[ino] = size
        self.add("trunc", call, ino=ino, size=size)

    def rename(self, call):
        if call.name == "rename":
            old, new = self.resolve(call, None, 0), self.resolve(call, None, 1)
        else:
            old, new = self.resolve(call, 0, 1), self.resolve(call, 2, 3)
            if call.name == "renameat2" and "RENAME_EXCHANGE" in \
                    call.flags(4):
                raise ValueError("RENAME_EXCHANGE is not followed: %r" % call)
        old, new = self.inside(old), self.inside(new)
        if old is None and new is None:
            return
        if old is None or new is None or old not in self.names:
            raise ValueError("a rename this model does not follow: %r" % call)
        ino = self.names[old]
        if self.names.get(new) == ino:
            return  # two names of one file: nothing happens
        del self.names[old]
        self.names[new] = ino
        self.add("rename", call, ino=ino, path=old, path2=new)

    def link(self, call):
        if call.name == "link":
            old, new = call.path(0), self.resolve(call, None, 1)
            flags = set()
            old_dir = None
        else:
            old, new = call.path(1), self.resolve(call, 2, 3)
            flags = call.flags(4)
            old_dir = 0
        new = self.inside(new)
        if new is None:
            return
        if old == "" and "AT_EMPTY_PATH" in flags:
            ino = self.handles[call.fd(0)].ino
        elif old.startswith("/proc/self/fd/"):
            ino = self.handles[int(old[len("/proc/self/fd/"):])].ino
        else:
            source = self.inside(self.resolve(call, old_dir,
                                              0 if old_dir is None else 1))
            ino = self.names[source]
        self.names[new] = ino
        self.add("link", call, ino=ino, path=new)

    def unlink(self, call):
        if call.name == "unlinkat":
            path = self.inside(self.resolve(call, 0, 1))
            folder = "AT_REMOVEDIR" in call.flags(2)
        else:
            path = self.inside(self.resolve(call, None, 0))
            folder = call.name == "rmdir"
        if path is None:
            return
        if folder:
            self.folders.discard(path)
            self.add("rmdir", call, path=path)
        else:
            ino = self.names.pop(path)
            self.add("unlink", call, ino=ino, path=path)

    def sync(self, call):
        handle = self.handles.get(call.fd(0))
        if handle is None:
            return
        if handle.folder is not None:
            self.add("dirsync", call, path=handle.folder, commits=True)
            return
        self.file_sync(call, handle.ino, call.name)

    def file_sync(self, call, ino, kind):
        # An fdatasync of a file whose size did not change writes its data
        # only; any other sync commits the journal of ext4.
        commits = kind == "fsync" or ino in self.meta_dirty
        self.meta_dirty.discard(ino)
        self.add(kind, call, ino=ino, commits=commits)

    # ---------------------------------------------------------- durability

    def durability(self):
        """For each change, the first change after it that makes it durable:
        strict[i] on the strict model; journal[i] the first journal commit
        after a namespace change (ext4)."""
        n = len(self.changes)
        self.strict = [NEVER] * n
        self.journal = [NEVER] * n
        next_file_sync, next_dir_sync = {}, {}
        next_all = next_commit = NEVER
        for i in range(n - 1, -1, -1):
            c = self.changes[i]
            if c.kind in ("fsync", "fdatasync"):
                next_file_sync[c.ino] = i
            elif c.kind == "dirsync":
                next_dir_sync[c.path] = i
            elif c.kind == "syncall":
                next_all = i
            if c.commits:
                next_commit = i
            if c.kind in DATA:
                self.strict[i] = min(next_file_sync.get(c.ino, NEVER),
                                     next_all)
            elif c.kind in NAMES:
                self.strict[i] = min(max(next_dir_sync.get(d, NEVER)
                                         for d in c.folders()), next_all)
                self.journal[i] = next_commit

    # ---------------------------------------------------------- the states

    def state(self, cut, keep, sizes, label):
        return State(self, cut, keep, sizes, label)

    def unsynced(self, cut):
        """The changes up to cut that are not durable on the strict model."""
        return [i for i in range(cut + 1) if self.changes[i].kind in
                DATA + NAMES and self.strict[i] > cut]

    def everything(self, cut):
        keep = [True] * (cut + 1)
        return self.state(cut, keep, None, "everything kept")

    def nothing(self, cut, model):
        """Nothing kept that the model does not make durable."""
        if model == "strict":
            keep = [self.strict[i] <= cut for i in range(cut + 1)]
            return self.state(cut, keep, self.strict_sizes(cut, keep, None),
                              "strict, nothing unsynced kept")
        return self.ext4(cut, None, "ext4, nothing unsynced kept")

    def strict_sizes(self, cut, keep, rng):
        """A size for every file with a data change up to cut: its durable
        size, or with rng one drawn among it and the sizes it had since."""
        choices = {}
        for i in range(cut + 1):
            c = self.changes[i]
            if c.kind not in DATA:
                continue
            if c.ino not in choices:
                choices[c.ino] = [len(self.initial_data.get(c.ino, b""))]
            if self.strict[i] <= cut:
                choices[c.ino] = [c.size]
            else:
                choices[c.ino].append(c.size)
        if rng is None:
            return {ino: sizes[0] for ino, sizes in choices.items()}
        return {ino: rng.choice(sizes) for ino, sizes in choices.items()}

    def strict_random(self, cut, rng):
        """A state of the strict model: each change that is not durable
        kept with one chance drawn for the state, each size drawn."""
        share = rng.random()
        keep = [self.strict[i] <= cut or rng.random() < share
                for i in range(cut + 1)]
        unsynced = self.unsynced(cut)
        sizes = self.strict_sizes(cut, keep, rng)
        apart = sum(1 for ino, size in sizes.items()
                    if size != self.kept_size(ino, cut, keep))
        return self.state(cut, keep, sizes,
                          "strict, %d of %d unsynced changes kept, %d "
                          "file sizes apart from their data"
                          % (sum(keep[i] for i in unsynced), len(unsynced),
                             apart))

    def kept_size(self, ino, cut, keep):
        """The size of a file after the last of its data changes kept."""
        size = len(self.initial_data.get(ino, b""))
        for i in range(cut + 1):
            c = self.changes[i]
            if c.kind in DATA and c.ino == ino and keep[i]:
                size = c.size
        return size

    def ext4(self, cut, rng, label=None):
        """A state of the ext4 model: namespace changes kept up to a point
        at or after the last commit, and each file's data changes after the
        last namespace change kept in order up to a point (none, without
        rng)."""
        changes = self.changes
        names = [i for i in range(cut + 1) if changes[i].kind in NAMES]
        forced = sum(1 for i in names if self.journal[i] <= cut)
        taken = forced if rng is None else rng.randint(forced, len(names))
        last = names[taken - 1] if taken else -1
        keep = [False] * (cut + 1)
        for i in names[:taken]:
            keep[i] = True
        rest = {}
        for i in range(cut + 1):
            c = changes[i]
            if c.kind not in DATA:
                continue
            if i < last or self.strict[i] <= cut:
                keep[i] = True
            else:
                rest.setdefault(c.ino, []).append(i)
        for ino, later in rest.items():
            count = 0 if rng is None else rng.randint(0, len(later))
            for i in later[:count]:
                keep[i] = True
        sizes = {}
        for i in range(cut + 1):
            c = changes[i]
            if c.kind in DATA:
                sizes.setdefault(c.ino, len(self.initial_data.get(c.ino,
                                                                  b"")))
                if keep[i]:
                    sizes[c.ino] = c.size
        if label is None:
            unsynced = [i for i in range(cut + 1)
                        if changes[i].kind in DATA + NAMES
                        and self.strict[i] > cut and
                        not (changes[i].kind in NAMES
                             and self.journal[i] <= cut)]
            label = "ext4, %d of %d namespace changes, %d of %d unsynced " \
                    "changes kept" % (taken, len(names),
                                      sum(keep[i] for i in unsynced),
                                      len(unsynced))
        return self.state(cut, keep, sizes, label)

    def page_versions(self, cut):
        """For each file with a data change up to cut that is not durable:
        {page number: [its bytes at the file's last sync, then after each
        later change that touched it]}, each PAGE long (zeros past the
        file's end)."""
        durable = {}
        for i in range(cut + 1):
            c = self.changes[i]
            if c.kind in DATA and self.strict[i] <= cut:
                durable[c.ino] = i
        images, versions, synced = {}, {}, {}
        for i in range(cut + 1):
            c = self.changes[i]
            if c.kind not in DATA:
                continue
            buf = images.get(c.ino)
            if buf is None:
                buf = images[c.ino] = bytearray(
                    self.initial_data.get(c.ino, b""))
            old = len(buf)
            apply_data(buf, c)
            if c.kind == "write":
                touched = range(c.offset // PAGE,
                                (c.offset + len(c.data) - 1) // PAGE + 1)
            else:
                low, high = sorted((old, c.size))
                touched = range(low // PAGE, (high + PAGE - 1) // PAGE)
            if i <= durable.get(c.ino, -1):
                continue
            pages = versions.setdefault(c.ino, {})
            for p in touched:
                if p not in pages:
                    if c.ino not in synced:
                        synced[c.ino] = self.image(c.ino,
                                                   durable.get(c.ino, -1))
                    pages[p] = [page_of(synced[c.ino], p)]
                pages[p].append(page_of(buf, p))
        return versions

    def image(self, ino, last):
        """The bytes of a file after every change up to change last."""
        buf = bytearray(self.initial_data.get(ino, b""))
        for i in range(last + 1):
            c = self.changes[i]
            if c.kind in DATA and c.ino == ino:
                apply_data(buf, c)
        return buf

    def pages(self, cut, rng):
        """A state of the page model: each namespace change and each size
        as on the strict model; each page that is not durable one of its
        versions, drawn on its own (rng None: every page as at the file's
        last sync, every name and size as after the cut)."""
        if rng is None:
            keep = [True] * (cut + 1)
            sizes = {ino: self.kept_size(ino, cut, keep) for ino in
                     {self.changes[i].ino for i in range(cut + 1)
                      if self.changes[i].kind in DATA}}
        else:
            share = rng.random()
            keep = [self.strict[i] <= cut or rng.random() < share
                    for i in range(cut + 1)]
            sizes = self.strict_sizes(cut, keep, rng)
        data, dirty, new = {}, 0, 0
        for ino, pages in self.page_versions(cut).items():
            image = self.image(ino, cut)
            for p, found in pages.items():
                dirty += 1
                if rng is None:
                    choice = 0
                elif rng.random() < share:
                    choice = len(found) - 1
                else:
                    choice = rng.randrange(len(found))
                new += choice == len(found) - 1
                at = p * PAGE
                if len(image) < at + PAGE:
                    image.extend(bytes(at + PAGE - len(image)))
                image[at:at + PAGE] = found[choice]
            data[ino] = image
        label = ("pages, no unsynced page kept, every name and size"
                 if rng is None else
                 "pages, %d of %d unsynced pages as after the cut"
                 % (new, dirty))
        return State(self, cut, keep, sizes, label, data)

    def states(self, cut, count, rng):
        """The states of a cut after change cut: the extremes, then count
        drawn at random by each model."""
        found = [self.nothing(cut, "strict"), self.nothing(cut, "ext4"),
                 self.pages(cut, None), self.everything(cut)]
        for _ in range(count):
            found.append(self.strict_random(cut, rng))
            found.append(self.ext4(cut, rng))
            found.append(self.pages(cut, rng))
        return found


def iovec_bases(text):
    """The data of each iov_base of a printed iovec array."""
    inside = text.strip()
    if not (inside.startswith("[") and inside.endswith("]")):
        raise ValueError("not an iovec array: %r" % text[:80])
    items, _ = split_args(inside[1:-1] + ")")
    bases = []
    for item in items:
        fields, _ = split_args(item.strip()[1:-1] + ")")
        for field in fields:
            if field.startswith("iov_base="):
                bases.append(quoted(field[len("iov_base="):]))
    return bases


class State:
    """The disk after a cut: which changes up to cut were kept, and the size
    of each file with a data change (None: the size after every change
    kept)."""

    def __init__(self, recording, cut, keep, sizes, label, data=None):
        self.recording, self.cut, self.keep = recording, cut, keep
        self.sizes, self.label = sizes, label
        # ino -> the bytes of a file whose data the state gives whole (the
        # page model), its data changes then passed over
        self.data = data or {}

    def describe(self):
        r = self.recording
        call = r.changes[self.cut].call
        path = call_path(call) or ""
        if path.startswith(r.root + "/"):
            path = path[len(r.root) + 1:]
        return "cut after change %d of %d (call %d, %s %s): %s" % (
            self.cut + 1, len(r.changes), call.index, call.name, path,
            self.label)

    def files(self):
        """({relative path: bytes}, {relative folder})."""
        r = self.recording
        names = dict(r.initial_names)
        folders = set(r.initial_folders)
        data = {ino: bytearray(d) for ino, d in self.data.items()}
        for i in range(self.cut + 1):
            if not self.keep[i]:
                continue
            c = r.changes[i]
            if c.kind in DATA and c.ino in self.data:
                continue
            if c.kind == "write":
                buf = data.get(c.ino)
                if buf is None:
                    buf = data[c.ino] = bytearray(r.initial_data.get(c.ino,
                                                                     b""))
                if len(buf) < c.offset:
                    buf.extend(bytes(c.offset - len(buf)))
                buf[c.offset:c.offset + len(c.data)] = c.data
            elif c.kind == "trunc":
                buf = data.get(c.ino)
                if buf is None:
                    buf = data[c.ino] = bytearray(r.initial_data.get(c.ino,
                                                                     b""))
                resize(buf, c.size)
            elif c.kind in ("create", "link"):
                names[c.path] = c.ino
            elif c.kind == "unlink":
                if names.get(c.path) == c.ino:
                    del names[c.path]
            elif c.kind == "rename":
                if names.get(c.path) == c.ino:
                    del names[c.path]
                names[c.path2] = c.ino
            elif c.kind == "mkdir":
                folders.add(c.path)
            elif c.kind == "rmdir":
                folders.discard(c.path)
        for ino, size in (self.sizes or {}).items():
            buf = data.get(ino)
            if buf is None:
                buf = data[ino] = bytearray(r.initial_data.get(ino, b""))
            resize(buf, size)
        files = {}
        for path, ino in names.items():
            if os.path.dirname(path) not in folders:
                continue
            if ino in data:
                files[path] = bytes(data[ino])
            else:
                files[path] = r.initial_data.get(ino, b"")
        return files, folders


def apply_data(buf, c):
    """Makes the data change c to the bytes buf."""
    if c.kind == "write":
        if len(buf) < c.offset:
            buf.extend(bytes(c.offset - len(buf)))
        buf[c.offset:c.offset + len(c.data)] = c.data
    else:
        resize(buf, c.size)


def page_of(buf, p):
    """Page p of the bytes buf, PAGE long (zeros past their end)."""
    piece = bytes(buf[p * PAGE:(p + 1) * PAGE])
    return piece + bytes(PAGE - len(piece))


def resize(buf, size):
    if len(buf) > size:
        del buf[size:]
    else:
        buf.extend(bytes(size - len(buf)))


def materialize(files, folders, root):
    """Writes a state's files and folders under root (an empty folder, or
    one holding only some of the folders). Two names of one file are
    written as two files."""
    for folder in sorted(folders):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for path, data in files.items():
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)


def cut_points(recording):
    """Every change after which a cut leaves something new: all of them."""
    return list(range(len(recording.changes)))


def sample_cuts(recording, count, rng):
    """count cut points drawn at random, half of them among the ones right
    after a sync or a namespace change (where the order of steps matters
    most), in order."""
    every = cut_points(recording)
    if count >= len(every):
        return every
    marked = [i for i in every if recording.changes[i].kind in SYNCS + NAMES]
    taken = set(marked)
    other = [i for i in every if i not in taken]
    half = min(len(marked), count // 2)
    chosen = rng.sample(marked, half) + rng.sample(other, min(
        len(other), count - half))
    return sorted(chosen)
