"""Durable quorvalent state: a `Store` whose contents live in a database.

``open("sqlite:///state.db")`` (or ``open("postgresql://user:password@host/dbname")``)
gives a `DurableStore`. Its ``store`` is an ordinary
in-memory `Store`; the database holds what was last committed, and ``commit()`` writes
what changed since, in one transaction, as the encoded bytes the store already holds
(found by a snapshot diff, so a commit costs what changed, not what is held).

Namespaces load lazily: opening reads nothing but the schema, whatever the database's
size. The methods of `DurableStore` that name a namespace (``get``, ``set``, ``keys``,
``scan``, ...) load it first. Code that uses ``durable.store`` directly calls
``durable.load(namespace, ...)`` or ``durable.load_prefix(prefix)`` before it reads or
writes a namespace; a namespace written without being loaded is merged with the database
row by row at commit (what was written wins), but reads of it see only what was written.

Several processes may open one database. Each commit is atomic (a reader in any process
sees all of it or none of it) and is recorded in a commit log, so ``refresh()`` brings
the namespaces this process has loaded up to date by reading only what others changed.
A commit writes only the pairs this process changed, so it never undoes another process's
change to a pair this process did not change, and then brings in what others committed
before it, as ``refresh()`` would. Two processes committing the same pair: the later
commit wins, with the whole value. A commit that fails writes nothing and leaves the
changes in ``store``; the next commit writes them.

Rows carry a checksum over their namespace, key and bytes, and every loaded value is
checked to be exactly one value the codec accepts: a tampered or truncated row raises
`CorruptRowError` naming its namespace and key, and nothing of the namespace is loaded.

The SQLite backend (the standard library's ``sqlite3``; nothing to install) runs in WAL
mode. ``synchronous`` picks its durability: ``"full"`` (the default) survives a process
crash and a power loss or OS crash with every returned commit intact; ``"normal"`` survives
a process crash the same way, but a power loss or OS crash may lose the last commits
(never corrupting the file); ``"off"`` hands the writes to the OS without waiting, so a
power loss or OS crash may corrupt the database.

The PostgreSQL backend (psycopg 3: ``pip install 'quorvalent[postgres]'``) serves many
processes on many machines; see `quorvalent._postgres` for its schema, its round trips
(a commit is one, a read when nothing changed is one) and its pools. ``synchronous``
``"full"`` (the default) returns a commit once the server has it on disk; ``"off"``
(``synchronous_commit = off``) may lose the last commits if the server crashes, never part
of one. When the server goes away, operations fail with `PersistError` (the URL's
password masked) and the next operation connects again.
"""

from __future__ import annotations

import bisect
import re
import sqlite3
import threading
import time
import urllib.parse
import zlib
from collections.abc import Callable, Iterable, Iterator, Sequence
from types import TracebackType
from typing import Any, Literal, Protocol, TypeVar, cast

from quorvalent._core import Snapshot, Store, dumps, loads

__all__ = [
    "open",
    "DurableStore",
    "PersistError",
    "FormatError",
    "CorruptRowError",
    "FORMAT_VERSION",
]

#: The schema version this release writes and reads.
FORMAT_VERSION = 1
# Marks a SQLite file as ours ("qvlt"), so that another application's file is refused.
_APPLICATION_ID = 0x71766C74
# The commit log keeps at least this many commits; a process that fell further behind
# reloads what it has loaded instead of replaying the log.
_LOG_KEEP = 4096
_LOG_TRIM_EVERY = 512
_IN_CHUNK = 500  # values per "IN (...)" query
_PAGE_SIZE = 512  # bytes, for new SQLite files (see _SQLite._setup)
# Reads that may find the database moved on between their queries; the last one holds a
# single view throughout.
_READ_TRIES = 4
_T = TypeVar("_T")
# "Absent" for conditional store changes: a namespace or pair not yet in the store.
_EMPTY = Store().snapshot()

Synchronous = Literal["full", "normal", "off", "extra"]


class PersistError(Exception):
    """A durable store could not be opened, read or written."""


class FormatError(PersistError):
    """The database is not a quorvalent database, or its format is newer than this release."""


class CorruptRowError(PersistError):
    """A stored row does not hold what was written (tampered, truncated or not ours)."""

    def __init__(self, message: str, namespace: str, key: str) -> None:
        super().__init__(message)
        self.namespace = namespace
        self.key = key


def _row_sum(namespace: str, key: str, value: bytes) -> int:
    # The namespace and key are in the sum, so a row moved to another pair is caught too.
    return zlib.crc32(value, zlib.crc32(key.encode(), zlib.crc32(namespace.encode())))


def _prefix_end(prefix: str) -> str | None:
    """The least string greater than every string that starts with `prefix` (None: no bound)."""
    while prefix:
        last = ord(prefix[-1])
        if last < 0x10FFFF:
            nxt = last + 1
            if 0xD800 <= nxt <= 0xDFFF:  # no surrogates in stored names
                nxt = 0xE000
            return prefix[:-1] + chr(nxt)
        prefix = prefix[:-1]
    return None


class _Change:
    """What a run of commits did to one namespace: the final state of each pair touched."""

    __slots__ = ("upserts", "deletes")

    def __init__(self) -> None:
        self.upserts: set[str] = set()
        self.deletes: set[str] = set()

    def upsert(self, key: str) -> None:
        self.deletes.discard(key)
        self.upserts.add(key)

    def delete(self, key: str) -> None:
        self.upserts.discard(key)
        self.deletes.add(key)


class _Moved(Exception):
    """A read of several queries found that the database moved on between them: read again."""


class _Backend(Protocol):
    """What a database gives the durable store. Every method runs under the store's lock;
    everything between ``begin_read`` and ``end_read`` sees one state of the database (or
    raises `_Moved`, where ``stable`` was false)."""

    description: str
    #: Whether ``changed()`` is answered without asking a server. The durable saver then
    #: asks before every write too; otherwise only before reads (a commit still merges
    #: what others committed meanwhile).
    cheap_changed: bool

    def changed(self) -> bool:
        """Whether another connection may have committed since the last call."""
    def forget_version(self) -> None:
        """Make the next ``changed()`` say True."""
    def begin_read(self, seen: int | None, stable: bool = False) -> tuple[int, list[tuple[int, bytes]] | None]:
        """A read of the last commit. Returns its number and, unless `seen` is None, the
        log records after `seen` up to it (None when the log no longer reaches back to
        ``seen + 1``). Unless `stable`, a backend may skip holding a transaction open and
        raise `_Moved` from a later read that finds a later commit."""
    def end_read(self) -> None: ...
    def ns_under(self, prefixes: Sequence[str]) -> list[str]: ...
    def rows(self, names: Sequence[str], prefixes: Sequence[str] = ()) -> Iterator[tuple[str, str, bytes, int]]:
        """The rows of these namespaces and of every namespace under these prefixes."""
    def rows_at(self, pairs: Sequence[tuple[str, str]]) -> Iterator[tuple[str, str, bytes, int]]:
        """The rows of those of these pairs that exist."""
    def write(
        self,
        seen: int,
        log: bytes,
        upserts: Sequence[tuple[str, str, bytes, int]],
        deletes: Sequence[tuple[str, str]],
    ) -> tuple[int, list[tuple[int, bytes]] | None]:
        """One transaction, the only writer in the database until it ends: the rows, the
        deletes (a namespace left empty goes) and the log record `log`, numbered after the
        last commit. Returns that number and the log records after `seen` before it (None
        when the log no longer reaches back to ``seen + 1``). Writes nothing if it raises."""
    def close(self) -> None: ...


class _SQLite:
    """The SQLite backend: one connection, WAL mode, the schema of FORMAT_VERSION.
    Namespaces are numbered in their own table, so rows carry a small integer."""

    cheap_changed = True  # PRAGMA data_version reads shared memory

    def __init__(self, path: str, synchronous: str, timeout: float) -> None:
        self.description = f"sqlite:///{path}"
        # Transactions are ours to open and close (the driver's autocommit mode).
        self.conn = sqlite3.connect(path, timeout=timeout, isolation_level=None, check_same_thread=False)
        try:
            self._setup(synchronous, timeout)
        except BaseException:
            self.conn.close()
            raise
        self._data_version = -1
        self._id_cache: dict[str, int] = {}  # namespace ids as of commit _ids_at
        self._ids_at = -1

    _STATE = (
        "SELECT (SELECT application_id FROM pragma_application_id),"
        " (SELECT user_version FROM pragma_user_version),"
        " (SELECT count(*) FROM sqlite_schema WHERE type = 'table')"
    )

    def _to_wal(self, timeout: float) -> None:
        # Turning a new file to WAL upgrades a read lock to a write lock, and SQLite
        # refuses that at once, without waiting, while another process holds the write
        # lock (two processes opening one new file together); so wait here instead.
        deadline = time.monotonic() + timeout
        pause = 0.001
        while True:
            try:
                self.conn.execute("PRAGMA journal_mode=WAL").fetchone()
                return
            except sqlite3.OperationalError as e:
                if e.sqlite_errorcode & 0xFF != sqlite3.SQLITE_BUSY or time.monotonic() >= deadline:
                    raise
            time.sleep(pause)
            pause = min(pause * 2, 0.05)

    def _setup(self, synchronous: str, timeout: float) -> None:
        c = self.conn
        # Takes effect only on a new file. Small pages: a commit rewrites every page it
        # touches (into the WAL, then back into the file), and a step touches a few small
        # rows in several places, so the page size is most of what a commit writes; large
        # values spill into overflow pages either way.
        c.execute(f"PRAGMA page_size={_PAGE_SIZE}")
        self._to_wal(timeout)
        # Checkpoints copy the WAL back into the file (and sync it, at every level but
        # "off"): every 4 MiB of WAL, as SQLite's default of 1000 pages does for its
        # default 4 KiB pages.
        c.execute(f"PRAGMA wal_autocheckpoint={(4 << 20) // _PAGE_SIZE}")
        c.execute(f"PRAGMA synchronous={synchronous.upper()}")
        app, version, tables = c.execute(self._STATE).fetchone()
        if app == 0 and version == 0 and tables == 0:
            # A new file: made under the write lock, and checked again there, since
            # another process may be making it too.
            c.execute("BEGIN IMMEDIATE")
            try:
                app, version, tables = c.execute(self._STATE).fetchone()
                if app == 0 and version == 0 and tables == 0:
                    # One statement at a time: executescript would commit the transaction.
                    for statement in (
                        f"PRAGMA application_id = {_APPLICATION_ID}",
                        f"PRAGMA user_version = {FORMAT_VERSION}",
                        "CREATE TABLE qv_ns (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
                        "CREATE TABLE qv_entry (ns INTEGER NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
                        " sum INTEGER NOT NULL, PRIMARY KEY (ns, key)) WITHOUT ROWID",
                        "CREATE TABLE qv_log (seq INTEGER PRIMARY KEY, changes BLOB NOT NULL)",
                    ):
                        c.execute(statement)
                    app, version = _APPLICATION_ID, FORMAT_VERSION
                c.execute("COMMIT")
            except BaseException:
                if c.in_transaction:
                    c.execute("ROLLBACK")
                raise
        if app != _APPLICATION_ID:
            raise FormatError(f"{self.description} is not a quorvalent database (application id {app:#x})")
        if version > FORMAT_VERSION:
            raise FormatError(
                f"{self.description} has format version {version}, newer than this quorvalent "
                f"release reads (version {FORMAT_VERSION}); upgrade quorvalent to open it"
            )
        if version < 1:
            raise FormatError(f"{self.description} has an unknown format version {version}")

    def changed(self) -> bool:
        # Moves only when another connection commits.
        v = self.conn.execute("PRAGMA data_version").fetchone()[0]
        if v == self._data_version:
            return False
        self._data_version = v
        return True

    def forget_version(self) -> None:
        self._data_version = -1

    def _last_seq(self) -> int:
        seq: int = self.conn.execute("SELECT coalesce(max(seq), 0) FROM qv_log").fetchone()[0]
        return seq

    def _log(self, seen: int, last: int) -> list[tuple[int, bytes]] | None:
        if last <= seen:
            return []
        first = self.conn.execute("SELECT min(seq) FROM qv_log").fetchone()[0]
        if first is None or first > seen + 1:
            return None
        return self.conn.execute("SELECT seq, changes FROM qv_log WHERE seq > ? ORDER BY seq", (seen,)).fetchall()

    def begin_read(self, seen: int | None, stable: bool = False) -> tuple[int, list[tuple[int, bytes]] | None]:
        self.conn.execute("BEGIN")
        last = self._last_seq()
        return last, [] if seen is None else self._log(seen, last)

    def end_read(self) -> None:
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")

    @staticmethod
    def _chunks(items: Sequence[Any]) -> Iterator[Sequence[Any]]:
        for i in range(0, len(items), _IN_CHUNK):
            yield items[i : i + _IN_CHUNK]

    def _ids(self, names: Iterable[str]) -> dict[str, int]:
        out: dict[str, int] = {}
        for chunk in self._chunks(list(names)):
            marks = ",".join("?" * len(chunk))
            out.update(self.conn.execute(f"SELECT name, id FROM qv_ns WHERE name IN ({marks})", chunk).fetchall())
        return out

    def ns_under(self, prefixes: Sequence[str]) -> list[str]:
        out: set[str] = set()
        for prefix in prefixes:
            end = _prefix_end(prefix)
            if end is None:
                rows = self.conn.execute("SELECT name FROM qv_ns WHERE name >= ?", (prefix,))
            else:
                rows = self.conn.execute("SELECT name FROM qv_ns WHERE name >= ? AND name < ?", (prefix, end))
            out.update(r[0] for r in rows)
        return sorted(out)

    def rows(self, names: Sequence[str], prefixes: Sequence[str] = ()) -> Iterator[tuple[str, str, bytes, int]]:
        if prefixes:
            names = sorted(set(names).union(self.ns_under(prefixes)))
        ids = self._ids(names)
        by_id = {i: n for n, i in ids.items()}
        for chunk in self._chunks(sorted(by_id)):
            marks = ",".join("?" * len(chunk))
            for ns, key, value, total in self.conn.execute(
                f"SELECT ns, key, value, sum FROM qv_entry WHERE ns IN ({marks})", chunk
            ):
                yield by_id[ns], key, value, total

    def rows_at(self, pairs: Sequence[tuple[str, str]]) -> Iterator[tuple[str, str, bytes, int]]:
        per_ns: dict[str, list[str]] = {}
        for ns, key in pairs:
            per_ns.setdefault(ns, []).append(key)
        ids = self._ids(per_ns)
        for ns, keys in per_ns.items():
            ns_id = ids.get(ns)
            if ns_id is None:
                continue
            for chunk in self._chunks(keys):
                marks = ",".join("?" * len(chunk))
                for key, value, total in self.conn.execute(
                    f"SELECT key, value, sum FROM qv_entry WHERE ns = ? AND key IN ({marks})", (ns_id, *chunk)
                ):
                    yield ns, key, value, total

    def write(
        self,
        seen: int,
        log: bytes,
        upserts: Sequence[tuple[str, str, bytes, int]],
        deletes: Sequence[tuple[str, str]],
    ) -> tuple[int, list[tuple[int, bytes]] | None]:
        c = self.conn
        c.execute("BEGIN IMMEDIATE")
        try:
            last = self._last_seq()
            earlier = self._log(seen, last)
            seq = last + 1
            # Only a commit changes namespace ids: those known as of the last commit this
            # connection saw still hold if nobody committed since.
            cache = self._id_cache
            if last != self._ids_at:
                cache.clear()
            names = {r[0] for r in upserts}
            wanted = names | {ns for ns, _ in deletes}
            ids = {n: cache[n] for n in wanted if n in cache}
            if len(ids) < len(wanted):
                ids.update(self._ids(n for n in wanted if n not in ids))
            new = [(n,) for n in names if n not in ids]
            if new:
                c.executemany("INSERT INTO qv_ns (name) VALUES (?)", new)
                ids.update(self._ids(n for (n,) in new))
            c.executemany(
                "INSERT OR REPLACE INTO qv_entry (ns, key, value, sum) VALUES (?, ?, ?, ?)",
                [(ids[ns], k, v, t) for ns, k, v, t in upserts],
            )
            gone = [(ids[ns], k) for ns, k in deletes if ns in ids]
            if gone:
                c.executemany("DELETE FROM qv_entry WHERE ns = ? AND key = ?", gone)
                # A namespace's row goes with its last entry, so the table lists only
                # namespaces that hold something.
                c.executemany(
                    "DELETE FROM qv_ns WHERE id = ? AND NOT EXISTS (SELECT 1 FROM qv_entry WHERE ns = ?)",
                    [(i, i) for i in {i for i, _ in gone}],
                )
            c.execute("INSERT INTO qv_log (seq, changes) VALUES (?, ?)", (seq, log))
            if seq % _LOG_TRIM_EVERY == 0:
                c.execute("DELETE FROM qv_log WHERE seq < ?", (seq - _LOG_KEEP,))
            c.execute("COMMIT")
        except BaseException:
            if c.in_transaction:
                c.execute("ROLLBACK")
            self._id_cache.clear()
            self._ids_at = -1
            raise
        cache.update(ids)
        for ns_id in {i for i, _ in gone}:  # possibly dropped with its last entry
            cache.pop(next(n for n, i in ids.items() if i == ns_id), None)
        self._ids_at = seq
        return seq, earlier

    def close(self) -> None:
        self.conn.close()


_SQLITE_URL = re.compile(r"^sqlite://(?P<rest>.*)$", re.S)


def _sqlite_path(url: str) -> str:
    m = _SQLITE_URL.match(url)
    if not m or not m["rest"].startswith("/"):
        raise ValueError(f"not a SQLite URL: {url!r} (expected sqlite:///relative/path, sqlite:////absolute/path or sqlite:///:memory:)")
    rest = urllib.parse.unquote(m["rest"][1:])
    if not rest:
        raise ValueError(f"SQLite URL {url!r} names no file")
    return rest


def _is_pool(obj: Any) -> bool:
    try:
        from psycopg_pool import ConnectionPool
    except ImportError:
        return False
    return isinstance(obj, ConnectionPool)


def open(
    url: Any,
    *,
    synchronous: Synchronous = "full",
    max_history: int | None = 0,
    timeout: float = 30.0,
    pool_size: int | None = None,
) -> DurableStore:
    """Open (creating if need be) the durable store at `url`.

    ``sqlite:///relative/path.db``, ``sqlite:////absolute/path.db`` or
    ``sqlite:///:memory:`` (a private database that ends with the process, for tests).
    ``postgresql://user:password@host:port/dbname?options`` (or ``postgres://``; libpq's
    URL form, ``?host=/run/postgresql`` for a Unix socket), which needs psycopg 3
    (``pip install 'quorvalent[postgres]'``); or a ``psycopg_pool.ConnectionPool`` to
    borrow a connection from for each operation (its owner closes it).

    ``synchronous``: SQLite ``"full"`` (default), ``"normal"``, ``"off"`` or ``"extra"``;
    PostgreSQL ``"full"`` (each commit waits until the server has it on disk) or ``"off"``
    (``synchronous_commit = off``: a crash of the server may lose the last commits, never
    part of one). See the module's documentation for what each risks. ``max_history`` is
    the in-memory store's (each commit takes one snapshot). ``timeout``: seconds to wait
    for another process's write transaction, and (PostgreSQL) for a connection.
    ``pool_size`` (PostgreSQL): keep a ``psycopg_pool.ConnectionPool`` of up to this many
    connections instead of one connection (see the module's documentation).
    """
    if synchronous not in ("full", "normal", "off", "extra"):
        raise ValueError(f"synchronous must be 'full', 'normal', 'off' or 'extra', not {synchronous!r}")
    postgres = isinstance(url, str) and url.startswith(("postgresql:", "postgres:"))
    if not postgres and not isinstance(url, str):
        if not _is_pool(url):
            raise TypeError(f"url must be a str or a psycopg_pool.ConnectionPool, not {type(url).__name__}")
        postgres = True
    if postgres:
        if synchronous not in ("full", "off"):
            raise ValueError(f"for PostgreSQL, synchronous must be 'full' or 'off', not {synchronous!r}")
        if pool_size is not None and (type(pool_size) is not int or pool_size < 1 or not isinstance(url, str)):
            raise ValueError("pool_size must be a positive int, with a URL (a pool given as url keeps its own size)")
        try:
            from quorvalent._postgres import Postgres
        except ImportError as e:
            raise ImportError(
                f"PostgreSQL needs psycopg 3 ({e.name} is not installed): pip install 'quorvalent[postgres]'"
            ) from None
        backend: _Backend = Postgres(url, synchronous=synchronous, timeout=timeout, pool_size=pool_size)
    elif url.startswith("sqlite:"):
        if pool_size is not None:
            raise ValueError("pool_size is for PostgreSQL; a SQLite database has one connection")
        backend = _SQLite(_sqlite_path(url), synchronous, timeout)
    else:
        scheme = url.split(":", 1)[0] if ":" in url else url
        raise ValueError(f"unsupported database URL scheme {scheme!r} (expected 'sqlite' or 'postgresql')")
    try:
        return DurableStore(backend, Store(max_history=max_history))
    except BaseException:
        backend.close()
        raise


class DurableStore:
    """A `Store` whose committed contents live in a database; see `quorvalent.persist`.

    Thread-safe: any number of threads may use it and its ``store``; loads, refreshes and
    commits run one at a time.
    """

    def __init__(self, backend: _Backend, store: Store) -> None:
        self._db = backend
        self.store = store
        self._scratch = Store()  # builds the committed image; keeps no history
        self._base: Snapshot = _EMPTY  # the committed image of what is loaded
        self._lock = threading.RLock()
        self._loaded: set[str] = set()
        self._prefixes: list[str] = []  # sorted; none is a prefix of another
        self._closed = False
        with self._lock:
            self._seen = backend.begin_read(None)[0]
            backend.end_read()
            backend.changed()  # the version this connection starts from

    # -- what is loaded ----------------------------------------------------------------

    def _covered(self, ns: str) -> bool:
        if ns in self._loaded:
            return True
        p = self._prefixes
        i = bisect.bisect_right(p, ns)
        return i > 0 and ns.startswith(p[i - 1])

    def load(self, *namespaces: str) -> None:
        """Bring these namespaces from the database into ``store`` (once each; later
        calls cost a set lookup). Pairs already written to the store stay as written."""
        if any(not self._covered(ns) for ns in namespaces):
            with self._lock:
                self._load(names=[ns for ns in namespaces if not self._covered(ns)])

    def load_prefix(self, *prefixes: str) -> None:
        """Bring every namespace starting with one of `prefixes` into ``store``, now and
        as other processes make more of them (with ``refresh``)."""
        if any(not self._covered(p) for p in prefixes):
            with self._lock:
                self._load(prefixes=[p for p in prefixes if not self._covered(p)])

    def _check(self) -> None:
        if self._closed:
            raise PersistError(f"{self._db.description} is closed")

    def _load(self, names: Sequence[str] = (), prefixes: Sequence[str] = ()) -> None:
        self._check()
        if not names and not prefixes:
            return
        db = self._db

        def read(last: int, log: list[tuple[int, bytes]] | None) -> list[tuple[str, str, bytes]]:
            self._catch_up(last, log)
            return self._checked(db.rows(sorted(names), prefixes))

        rows = self._read(read)
        wanted = set(names).union(ns for ns, _, _ in rows)
        base = self._base_with(rows, (), checked=False)
        live = self.store
        for ns in wanted:
            # The usual case: the store has nothing of the namespace yet and takes the
            # committed image's key map as it is (O(1), and later diffs skip all of it).
            # Otherwise the rows go in under the pairs already written, which win.
            if not live.restore_namespace(base, ns, base=_EMPTY):
                live.apply_raw([r for r in rows if r[0] == ns], base=_EMPTY)
        self._base = base
        self._loaded.update(names)
        for p in prefixes:
            kept = [q for q in self._prefixes if not q.startswith(p)]
            bisect.insort(kept, p)
            self._prefixes = kept

    def _checked(self, rows: Iterable[tuple[str, str, bytes, int]]) -> list[tuple[str, str, bytes]]:
        """Rows as store items, each checked against its checksum."""
        out = []
        for ns, key, value, total in rows:
            if type(value) is not bytes or type(key) is not str or _row_sum(ns, key, value) != total:
                raise CorruptRowError(
                    f"row (namespace {ns!r}, key {key!r}) of {self._db.description} does not hold what was "
                    "written: its checksum does not match",
                    ns,
                    key,
                )
            out.append((ns, key, value))
        return out

    def _named(self, items: Sequence[tuple[str, str, bytes]], error: ValueError) -> CorruptRowError:
        """The row among `items` that the store refuses, as an error naming it."""
        probe = Store()
        for ns, key, value in items:
            try:
                probe.set_raw(ns, key, value)
            except ValueError as e:
                return CorruptRowError(
                    f"row (namespace {ns!r}, key {key!r}) of {self._db.description} is not a value "
                    f"quorvalent can read: {e}",
                    ns,
                    key,
                )
        return CorruptRowError(f"{self._db.description}: {error}", "", "")

    # -- the committed image -------------------------------------------------------------

    def _base_with(
        self, items: Sequence[tuple[str, str, bytes]], deletes: Sequence[tuple[str, str]], checked: bool = True
    ) -> Snapshot:
        """The committed image with these changes. Rows fresh from the database
        (``checked=False``) have their bytes checked here, before anything else sees them."""
        s = self._scratch
        s.restore(self._base)
        try:
            s.apply_raw(items, deletes)
        except ValueError as e:
            if checked:
                raise
            raise self._named(items, e) from None
        return s.snapshot()

    # -- other processes' commits ----------------------------------------------------------

    def refresh(self) -> bool:
        """Apply what other processes committed since this one last looked, to the
        namespaces it has loaded. Cheap when nothing changed (SQLite: one
        ``PRAGMA data_version``). Pairs changed here and not yet committed keep their
        value here. True if anything was applied."""
        with self._lock:
            self._check()
            return self._refresh()

    def _refresh(self) -> bool:
        db = self._db
        if not db.changed():
            return False
        return self._read(self._catch_up)

    def _read(self, fn: Callable[[int, list[tuple[int, bytes]] | None], _T]) -> _T:
        """`fn(last, log)` between ``begin_read`` and ``end_read``; again, from a later
        commit, if the backend found the database moved on meanwhile (`fn` changes nothing
        before its last read), the last time holding one view throughout."""
        db = self._db
        for attempt in range(_READ_TRIES):
            try:
                return fn(*db.begin_read(self._seen, stable=attempt == _READ_TRIES - 1))
            except _Moved:
                continue
            except BaseException:
                db.forget_version()  # look again next time
                raise
            finally:
                db.end_read()
        raise AssertionError("a stable read moved")

    def _catch_up(self, last: int, log: list[tuple[int, bytes]] | None) -> bool:
        """Inside a read transaction: replay the commits after ``_seen`` up to `last` (their
        log records, None when the log no longer reaches back) onto the loaded namespaces,
        in the live store (where unchanged here) and in the committed image."""
        if last == self._seen:
            return False
        if log is None:
            self._reload_all()
        else:
            per_ns: dict[str, _Change] = {}
            for _seq, blob in log:
                for ns, ups, dels in loads(blob):
                    if not self._covered(ns):
                        continue
                    ch = per_ns.get(ns)
                    if ch is None:
                        ch = per_ns[ns] = _Change()
                    for k in dels:
                        ch.delete(k)
                    for k in ups:
                        ch.upsert(k)
            wanted = [(ns, k) for ns, ch in per_ns.items() for k in sorted(ch.upserts)]
            items = self._checked(self._db.rows_at(wanted)) if wanted else []
            found = {(ns, k) for ns, k, _ in items}
            deletes: list[tuple[str, str]] = []
            for ns, ch in per_ns.items():
                deletes.extend((ns, k) for k in ch.deletes)
                # Written, then dropped with a later delete of its whole namespace.
                deletes.extend((ns, k) for k in ch.upserts if (ns, k) not in found)
            self._apply_remote(items, deletes)
        self._seen = last
        return True

    def _apply_remote(self, items: list[tuple[str, str, bytes]], deletes: list[tuple[str, str]]) -> None:
        if not items and not deletes:
            return
        old = self._base
        self._base = self._base_with(items, deletes, checked=False)
        # Atomic: a reader sees all of these commits or none; pairs changed here since the
        # last commit (where the store differs from the old image) keep their value.
        self.store.apply_raw(items, deletes, base=old)

    def _reload_all(self) -> None:
        """The log no longer reaches back to what this process saw: compare every loaded
        namespace with the database instead."""
        db = self._db
        now = {(ns, k): v for ns, k, v in self._checked(db.rows(sorted(self._loaded), self._prefixes))}
        base = self._base
        items = [(ns, k, v) for (ns, k), v in now.items() if base.get_raw(ns, k) != v]
        deletes = [
            (ns, k) for ns in base.namespaces() if self._covered(ns) for k in base.keys_in(ns) if (ns, k) not in now
        ]
        self._apply_remote(items, deletes)

    # -- committing --------------------------------------------------------------------

    def commit(self) -> int:
        """Write every pair changed since the last commit (in any namespace, loaded or
        not) in one transaction; returns how many pairs were written or deleted."""
        with self._lock:
            self._check()
            db = self._db
            snap = self.store.snapshot()
            d = snap.diff(self._base)
            upserts = d["added"] + d["changed"]
            removed = d["removed"]
            if not upserts and not removed:
                self._refresh()
                return 0
            # Pairs of the snapshot's own diff: every one is present in it.
            raw = cast("list[bytes]", snap.get_many_raw(upserts))
            per_ns: dict[str, tuple[list[str], list[str]]] = {}
            for ns, k in upserts:
                per_ns.setdefault(ns, ([], []))[0].append(k)
            for ns, k in removed:
                per_ns.setdefault(ns, ([], []))[1].append(k)
            # Pairs this process did not change are not in the diff, so writing it never
            # undoes another process's change to them; pairs both changed end as written
            # here (the later commit wins).
            seq, earlier = db.write(
                self._seen,
                dumps([[ns, u, r] for ns, (u, r) in per_ns.items()]),
                [(ns, k, v, _row_sum(ns, k, v)) for (ns, k), v in zip(upserts, raw)],
                removed,
            )
            self._base = snap
            if earlier is not None and not any(self._covered(ns) for _, blob in earlier for ns, _, _ in loads(blob)):
                self._seen = seq
            else:
                # Others changed loaded namespaces before this commit: bring that in now
                # (this commit's own rows come back with it, unchanged). The commit
                # stands if this fails; the next refresh tries again.
                try:
                    self._read(self._catch_up)
                except Exception:
                    pass
            return len(upserts) + len(removed)

    # -- the store's methods, loading what they name ------------------------------------

    def get(self, namespace: str, key: str, default: Any = None) -> Any:
        self.load(namespace)
        return self.store.get(namespace, key, default)

    def set(self, namespace: str, key: str, value: Any) -> None:
        self.load(namespace)
        self.store.set(namespace, key, value)

    def delete(self, namespace: str, key: str) -> bool:
        self.load(namespace)
        return self.store.delete(namespace, key)

    def contains(self, namespace: str, key: str) -> bool:
        self.load(namespace)
        return self.store.contains(namespace, key)

    def get_many(self, pairs: Sequence[tuple[str, str]]) -> list[Any]:
        self.load(*{ns for ns, _ in pairs})
        return self.store.get_many(pairs)

    def set_many(self, items: Sequence[tuple[str, str, Any]]) -> None:
        self.load(*{ns for ns, _, _ in items})
        self.store.set_many(items)

    def keys(self, namespace: str, prefix: str | None = None) -> list[str]:
        self.load(namespace)
        return self.store.keys(namespace, prefix)

    def max_key(self, namespace: str) -> str | None:
        self.load(namespace)
        return self.store.max_key(namespace)

    def scan(
        self,
        namespace: str,
        prefix: str | None = None,
        *,
        start: str | None = None,
        stop: str | None = None,
        reverse: bool = False,
        limit: int | None = None,
    ) -> list[str]:
        self.load(namespace)
        return self.store.scan(namespace, prefix, start=start, stop=stop, reverse=reverse, limit=limit)

    def namespaces(self, prefix: str | None = None) -> list[str]:
        """Namespaces under `prefix`, sorted: as the store has them where loaded, as the
        database has them elsewhere (nothing is loaded)."""
        with self._lock:
            self._check()
            self._db.begin_read(None)
            try:
                stored = self._db.ns_under([prefix or ""])
            finally:
                self._db.end_read()
        out = {ns for ns in stored if not self._covered(ns)}
        out.update(self.store.namespaces(prefix))
        return sorted(out)

    # -- lifetime -------------------------------------------------------------------------

    def close(self) -> None:
        """Close the database. Uncommitted changes stay in ``store`` only."""
        with self._lock:
            if not self._closed:
                self._closed = True
                self._db.close()

    def __enter__(self) -> DurableStore:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        try:
            if exc_type is None and not self._closed:
                self.commit()
        finally:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self._loaded) + len(self._prefixes)} loaded"
        return f"DurableStore({self._db.description!r}, {state})"

    @property
    def url(self) -> str:
        return self._db.description


