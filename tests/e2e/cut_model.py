"""What a power cut leaves on the disk, rebuilt from the log of
libvorn_write_recorder.so (tests/e2e/write_recorder.c).

The model is that of a journaling file system without any favour: a file's
bytes are on the disk once it was fsync'ed (or fdatasync'ed) after they were
written, and a name made, renamed or removed in a directory is on the disk
once that directory was fsync'ed. Anything later may be lost, in part:

- the writes to a file since its last sync survive in order up to some
  point, the last one torn at any byte;
- the name changes of a directory since its last sync survive in order up to
  some point (a rename is whole or not at all), independently of the data:
  a rename can reach the disk before the bytes of the file it names.
"""

import os

O_CREAT = 0o100
O_TRUNC = 0o1000
O_DIRECTORY = 0o200000


def parse(path):
    """The records of a log: tuples ("O", pid, fd, flags, path), ("C", pid,
    fd), ("W", pid, fd, offset, bytes), ("T", pid, fd, length), ("S", pid,
    fd), ("R", pid, from, to), ("U", pid, path), ("M", text)."""
    with open(path, "rb") as f:
        data = f.read()
    ops, i = [], 0
    while i < len(data):
        nl = data.index(b"\n", i)
        line = data[i:nl].decode("utf-8", "surrogateescape")
        i = nl + 1
        op, rest = line.split(" ", 1)
        if op == "M":
            ops.append(("M", rest))
            continue
        f = rest.split(" ")
        pid = int(f[0])
        if op == "O":
            ops.append(("O", pid, int(f[1]), int(f[2], 8),
                        os.path.normpath(" ".join(f[3:]))))
        elif op == "W":
            n = int(f[3])
            ops.append(("W", pid, int(f[1]), int(f[2]), data[i:i + n]))
            i += n
        elif op == "T":
            ops.append(("T", pid, int(f[1]), int(f[2])))
        elif op in ("C", "S"):
            ops.append((op, pid, int(f[1])))
        elif op == "R":
            # Paths hold no spaces in these tests.
            ops.append(("R", pid, os.path.normpath(f[1]), os.path.normpath(f[2])))
        elif op == "U":
            ops.append(("U", pid, os.path.normpath(" ".join(f[1:]))))
        else:
            raise ValueError(f"unknown record {line!r}")
    return ops


def apply_data(content, changes):
    b = bytearray(content)
    for c in changes:
        if c[0] == "T":
            del b[c[1]:]
            b.extend(bytes(max(0, c[1] - len(b))))
        else:
            off, data = c[1], c[2]
            if len(b) < off:
                b.extend(bytes(off - len(b)))
            b[off:off + len(data)] = data
    return bytes(b)


class Inode:
    def __init__(self, content=b""):
        self.synced = content
        self.unsynced = []  # ("W", offset, bytes) and ("T", length), in order

    def current(self):
        return apply_data(self.synced, self.unsynced)


class Disk:
    """The program's view (what a kill -9 keeps) and the synced part."""

    def __init__(self, initial=None, outside=None):
        """initial: {path: content} on the disk before the log starts.
        outside: {path: content} of files another program writes without
        the recorder seeing it (curl's download); they appear unsynced, under
        an unsynced name, when the log first opens them."""
        self.outside = outside or {}
        self.inodes = []
        self.names = {}         # path -> inode, as the program sees them
        self.synced_names = {}  # path -> inode, on the disk for sure
        self.unsynced_names = {}  # directory -> [{path: inode or None}]
        self.fds = {}           # (pid, fd) -> inode or directory path
        for path, content in (initial or {}).items():
            ino = self._new(content)
            self.names[path] = self.synced_names[path] = ino

    def _new(self, content=b""):
        self.inodes.append(Inode(content))
        return len(self.inodes) - 1

    def _change(self, directory, change):
        self.unsynced_names.setdefault(directory, []).append(change)

    def apply(self, op):
        kind = op[0]
        if kind == "O":
            _, pid, fd, flags, path = op
            if flags & O_DIRECTORY:
                self.fds[(pid, fd)] = path
                return
            ino = self.names.get(path)
            if ino is None and path in self.outside:
                ino = self._new()
                self.inodes[ino].unsynced.append(("W", 0, self.outside[path]))
                self.names[path] = ino
                self._change(os.path.dirname(path), {path: ino})
            elif ino is None:
                # A file from before the log: its content is not the test's
                # concern unless it was given as initial.
                ino = self._new()
                self.names[path] = ino
                if flags & O_CREAT:
                    self._change(os.path.dirname(path), {path: ino})
                else:
                    self.synced_names[path] = ino
            if flags & O_TRUNC:
                self.inodes[ino].unsynced.append(("T", 0))
            self.fds[(pid, fd)] = ino
        elif kind == "C":
            self.fds.pop((op[1], op[2]), None)
        elif kind == "W":
            ino = self.fds.get((op[1], op[2]))
            if isinstance(ino, int):
                self.inodes[ino].unsynced.append(("W", op[3], op[4]))
        elif kind == "T":
            ino = self.fds.get((op[1], op[2]))
            if isinstance(ino, int):
                self.inodes[ino].unsynced.append(("T", op[3]))
        elif kind == "S":
            target = self.fds.get((op[1], op[2]))
            if isinstance(target, int):
                node = self.inodes[target]
                node.synced, node.unsynced = node.current(), []
            elif target is not None:
                for change in self.unsynced_names.pop(target, []):
                    self._apply_names(self.synced_names, change)
        elif kind == "R":
            _, _, src, dst = op
            ino = self.names.pop(src, None)
            if ino is None:
                return
            self.names[dst] = ino
            if os.path.dirname(src) == os.path.dirname(dst):
                self._change(os.path.dirname(src), {src: None, dst: ino})
            else:
                self._change(os.path.dirname(src), {src: None})
                self._change(os.path.dirname(dst), {dst: ino})
        elif kind == "U":
            if self.names.pop(op[2], None) is not None:
                self._change(os.path.dirname(op[2]), {op[2]: None})

    @staticmethod
    def _apply_names(names, change):
        for path, ino in change.items():
            if ino is None:
                names.pop(path, None)
            else:
                names[path] = ino

    def durable(self, path):
        """The synced content under a synced name, or None."""
        ino = self.synced_names.get(path)
        return None if ino is None else self.inodes[ino].synced

    def cut(self, variant, rng=None):
        """{path: content} a cut now leaves. variant: "lost" (nothing
        unsynced survives), "renamed" (every name change survives, no
        unsynced byte: a rename ahead of its data), "kept" (all survives, as
        after a kill) or "torn" (random prefixes, rng)."""
        names = dict(self.synced_names)
        for directory in sorted(self.unsynced_names):
            changes = self.unsynced_names[directory]
            if variant == "lost":
                k = 0
            elif variant == "torn":
                k = rng.randint(0, len(changes))
            else:
                k = len(changes)
            for change in changes[:k]:
                self._apply_names(names, change)
        out = {}
        for path, ino in sorted(names.items()):
            node = self.inodes[ino]
            if variant in ("lost", "renamed") or not node.unsynced:
                out[path] = node.synced
            elif variant == "kept":
                out[path] = node.current()
            else:
                k = rng.randint(0, len(node.unsynced))
                changes = list(node.unsynced[:k])
                if k < len(node.unsynced) and node.unsynced[k][0] == "W":
                    _, off, data = node.unsynced[k]
                    changes.append(("W", off, data[:rng.randint(0, len(data))]))
                out[path] = apply_data(node.synced, changes)
        return out
