"""The PostgreSQL backend of `quorvalent.persist`, through psycopg 3 (``pip install
'quorvalent[postgres]'``).

Schema (format 1), in the connection's current schema (the first of its ``search_path``;
give another in the URL, ``?options=-csearch_path%3Dagents``):

- ``qv_meta``: one row, the format version.
- ``qv_ns``: namespace names, numbered, so that rows carry a small integer.
- ``qv_entry``: ``(ns, key)`` → the value's encoded bytes and their checksum.
- ``qv_log``: what each commit changed, for other processes to replay, numbered 1, 2, 3,
  ... Writers hold an advisory lock (one per log table) for their transaction, so they
  follow one another and number their commits without gaps in the order they become
  visible; the last commit is the greatest number in the log, which its index gives at
  once (a reader learns whether anything changed from one index entry, and no row is
  rewritten by every commit).

Names are ``bytea`` holding their UTF-8 text: compared bytewise (the order of the store,
whatever the database's collation), independent of the database's encoding, and able to
hold any string the store accepts (``text`` cannot hold a NUL character).

Round trips. A commit is one statement (the function ``qv_commit``, made with the
tables): one round trip, one transaction, and the server never waits on the client while
it holds the lock. A read when nothing changed is one statement: the last commit's number
and, when it moved, the log records since (so a catch-up then costs one more statement,
for the changed rows). Reads hold no transaction: every read of rows also returns the last
commit's number, and a read that finds it moved on is made again (the last try in a
``REPEATABLE READ`` transaction), so what is loaded always matches one commit.

``LISTEN``/``NOTIFY`` could save the statement of a read when nothing changed, but it
cannot keep the promise that a read sees every commit that completed before it began: a
notification reaches the listening connection some time after the notifying commit has
returned, so a process that learnt of a commit another way (a message from the process
that made it) could find no notification yet and read the state before it.

Pools. ``open(url, pool_size=n)`` keeps a ``psycopg_pool.ConnectionPool``; ``open(pool)``
borrows from the caller's. One durable store does its database work one operation at a
time, so a pool does not make it faster; what it gives: connections shared with the rest
of the application (several stores, or other code, within one limit), a connection
replaced in the background when the server closed it, and no connection held between
operations.

Failures raise `PersistError` naming the database by its URL with the password masked;
the driver's own exception is not chained to it, since a connection error may quote
connection settings. A lost connection is opened again by the next operation. A commit
whose connection broke may or may not have been written; its changes stay in the store
and the next commit writes them again (the same values: harmless if the first landed).
"""

from __future__ import annotations

import re
import select
import struct
import urllib.parse
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TypeVar

import psycopg
from psycopg.adapt import Dumper
from psycopg.pq import Format
from psycopg.rows import tuple_row

from quorvalent import persist
from quorvalent.persist import FormatError, PersistError

_T = TypeVar("_T")
# Held while a process looks at or creates the schema ("qvlt").
_SETUP_LOCK = 0x71766C74
_SECRET_PARAMS = ("password", "sslpassword")
_POOL_TRIES = 8  # connections of a pool found closed before giving up on it

_SCHEMA = (
    "CREATE TABLE qv_meta (one boolean PRIMARY KEY DEFAULT true CHECK (one), format integer NOT NULL)",
    "CREATE TABLE qv_ns (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name bytea NOT NULL UNIQUE)",
    "CREATE TABLE qv_entry (ns bigint NOT NULL, key bytea NOT NULL, value bytea NOT NULL, sum integer NOT NULL,"
    " PRIMARY KEY (ns, key))",
    "CREATE TABLE qv_log (seq bigint PRIMARY KEY, changes bytea NOT NULL)",
    # A commit, as one statement: one round trip, and the server never waits on the client
    # while it holds the lock. Each statement in it sees what the ones before did, and
    # every commit that ended before the lock was granted.
    """CREATE FUNCTION qv_commit(seen bigint, log bytea, names bytea[], up_at integer[], up_key bytea[],
    up_value bytea[], up_sum integer[], del_at integer[], del_key bytea[], keep bigint, wait text, sync text,
    OUT new_seq bigint, OUT seqs bigint[], OUT logs bytea[]) LANGUAGE plpgsql AS $f$
DECLARE
    ids bigint[] := '{}';
    nm bytea;
    nid bigint;
BEGIN
    PERFORM set_config('lock_timeout', wait, true), set_config('synchronous_commit', sync, true);
    -- One writer at a time, per log table (so per schema): commits are numbered without
    -- gaps, in the order they become visible.
    PERFORM pg_advisory_xact_lock((1903586420::bigint << 32) | 'qv_log'::regclass::oid::bigint);
    SELECT coalesce(max(l.seq), 0) + 1 INTO new_seq FROM qv_log l;
    IF new_seq - 1 > seen THEN
        -- What others committed since the caller last looked (fewer records than that if
        -- the log no longer reaches back so far).
        SELECT array_agg(l.seq ORDER BY l.seq), array_agg(l.changes ORDER BY l.seq) INTO seqs, logs
            FROM qv_log l WHERE l.seq > seen AND l.seq < new_seq;
    END IF;
    -- Rows name their namespace by its place in `names`; each name is looked up once, and
    -- made if rows go to it and it is new.
    FOREACH nm IN ARRAY names LOOP
        SELECT n.id INTO nid FROM qv_ns n WHERE n.name = nm;
        ids := ids || nid;
    END LOOP;
    IF cardinality(up_at) > 0 AND array_position(ids, NULL) IS NOT NULL THEN
        INSERT INTO qv_ns (name) SELECT DISTINCT names[a] FROM unnest(up_at) AS a WHERE ids[a] IS NULL;
        ids := '{}';
        FOREACH nm IN ARRAY names LOOP
            SELECT n.id INTO nid FROM qv_ns n WHERE n.name = nm;
            ids := ids || nid;
        END LOOP;
    END IF;
    IF cardinality(up_at) > 0 THEN
        INSERT INTO qv_entry (ns, key, value, sum)
            SELECT ids[u.at], u.key, u.value, u.sum FROM unnest(up_at, up_key, up_value, up_sum) AS u(at, key, value, sum)
            ON CONFLICT (ns, key) DO UPDATE SET value = excluded.value, sum = excluded.sum;
    END IF;
    IF cardinality(del_at) > 0 THEN
        DELETE FROM qv_entry e USING unnest(del_at, del_key) AS u(at, key) WHERE e.ns = ids[u.at] AND e.key = u.key;
        -- A namespace's row goes with its last entry.
        DELETE FROM qv_ns n WHERE n.id IN (SELECT ids[a] FROM unnest(del_at) AS a)
            AND NOT EXISTS (SELECT 1 FROM qv_entry e WHERE e.ns = n.id);
    END IF;
    INSERT INTO qv_log (seq, changes) VALUES (new_seq, log);
    IF keep IS NOT NULL THEN
        DELETE FROM qv_log WHERE qv_log.seq < new_seq - keep;
    END IF;
END
$f$""",
)

# The last commit's number and, for seen >= 0, the log records after seen up to it (too
# few when the log no longer reaches back to seen + 1). One statement: one state of the
# database.
_LAST = "(SELECT coalesce(max(seq), 0) AS seq FROM qv_log)"
_POLL = (
    f"SELECT m.seq, l.seq, l.changes FROM {_LAST} m LEFT JOIN qv_log l ON %(seen)s >= 0 AND l.seq > %(seen)s"
    " AND l.seq <= m.seq ORDER BY l.seq"
)
_NS_UNDER = (
    "SELECT DISTINCT n.name FROM unnest(%b::bytea[], %b::bytea[]) AS p(lo, hi)"
    " JOIN qv_ns n ON n.name >= p.lo AND n.name < p.hi"
)
# Reads of rows carry the last commit's number, so that a read without a transaction
# knows which state it saw.
_ROWS = (
    "WITH ns AS (SELECT id, name FROM qv_ns WHERE name = ANY(%(names)b::bytea[])"
    " UNION SELECT n.id, n.name FROM unnest(%(lo)b::bytea[], %(hi)b::bytea[]) AS p(lo, hi)"
    " JOIN qv_ns n ON n.name >= p.lo AND n.name < p.hi)"
    f" SELECT m.seq, r.name, r.key, r.value, r.sum FROM {_LAST} m LEFT JOIN"
    " (SELECT ns.name, e.key, e.value, e.sum FROM ns JOIN qv_entry e ON e.ns = ns.id) r ON true"
)
_ROWS_AT = (
    f"SELECT m.seq, r.i, r.value, r.sum FROM {_LAST} m LEFT JOIN"
    " (SELECT u.i, e.value, e.sum FROM unnest(%b::bytea[], %b::bytea[]) WITH ORDINALITY AS u(ns, key, i)"
    " JOIN qv_ns n ON n.name = u.ns JOIN qv_entry e ON e.ns = n.id AND e.key = u.key) r ON true"
)
_COMMIT = (
    "SELECT new_seq, seqs, logs FROM qv_commit(%s, %b, %b::bytea[], %b::int4[], %b::bytea[], %b::bytea[],"
    " %b::int4[], %b::int4[], %b::bytea[], %s, %s, %s)"
)

_URL = re.compile(r"^(?P<scheme>postgres(?:ql)?://)(?P<netloc>[^/?#]*)(?P<path>[^?#]*)(?:\?(?P<query>[^#]*))?(?P<frag>#.*)?$", re.S)


def split_url(url: str) -> tuple[str, dict[str, str], str]:
    """`url` without its secrets, the secrets (libpq keywords), and `url` with them masked."""
    m = _URL.match(url)
    if not m:
        raise ValueError("not a PostgreSQL URL (expected postgresql://user:password@host:port/dbname?options)")
    secrets: dict[str, str] = {}
    netloc = masked_netloc = m["netloc"]
    userinfo, at, hosts = netloc.rpartition("@")
    if at and ":" in userinfo:
        user, _, password = userinfo.partition(":")
        secrets["password"] = urllib.parse.unquote(password)
        netloc = f"{user}@{hosts}"
        masked_netloc = f"{user}:***@{hosts}"
    kept, masked = [], []
    for part in (m["query"] or "").split("&"):
        if not part:
            continue
        name, eq, value = part.partition("=")
        if urllib.parse.unquote(name) in _SECRET_PARAMS:
            secrets[urllib.parse.unquote(name)] = urllib.parse.unquote(value)
            masked.append(f"{name}=***")
        else:
            kept.append(part)
            masked.append(part)

    def join(netloc: str, query: list[str]) -> str:
        return m["scheme"] + netloc + m["path"] + ("?" + "&".join(query) if query else "")

    return join(netloc, kept), secrets, join(masked_netloc, masked)


def _scrub(text: str, secrets: dict[str, str]) -> str:
    for s in secrets.values():
        if s:
            for form in {s, urllib.parse.quote(s, safe=""), urllib.parse.quote(s), s.replace("'", "\\'")}:
                text = text.replace(form, "***")
    return text


def _x(conn: psycopg.Connection[Any], sql: str, params: Any = None, binary: bool = False) -> psycopg.Cursor[Any]:
    """Runs `sql` on a cursor of its own with tuple rows (a pool's connections may be set
    up for dict rows)."""
    return conn.cursor(binary=binary, row_factory=tuple_row).execute(sql, params)


class _BinaryArray(bytes):
    """An array in PostgreSQL's binary form, built here: psycopg's own list dumping costs
    more than the rest of a commit on the client."""


class _ByteaArray(_BinaryArray):
    pass


class _Int4Array(_BinaryArray):
    pass


class _ByteaArrayDumper(Dumper):
    format = Format.BINARY
    oid = 1001  # bytea[]

    def dump(self, obj: Any) -> bytes:
        return obj  # type: ignore[no-any-return]


class _Int4ArrayDumper(_ByteaArrayDumper):
    oid = 1007  # int4[]


psycopg.adapters.register_dumper(_ByteaArray, _ByteaArrayDumper)
psycopg.adapters.register_dumper(_Int4Array, _Int4ArrayDumper)
_ARRAY_HEAD = struct.Struct(">iiiii")  # dimensions, has nulls, element type, length, lower bound
_EMPTY = struct.Struct(">iii")
_LEN = struct.Struct(">i")


def _bytea_array(items: Sequence[bytes]) -> _ByteaArray:
    if not items:
        return _ByteaArray(_EMPTY.pack(0, 0, 17))
    parts = [_ARRAY_HEAD.pack(1, 0, 17, len(items), 1)]
    pack = _LEN.pack
    for b in items:
        parts.append(pack(len(b)))
        parts.append(b)
    return _ByteaArray(b"".join(parts))


def _int4_array(items: Sequence[int]) -> _Int4Array:
    if not items:
        return _Int4Array(_EMPTY.pack(0, 0, 23))
    n = len(items)
    flat = [4] * (2 * n)
    flat[1::2] = items
    return _Int4Array(_ARRAY_HEAD.pack(1, 0, 23, n, 1) + struct.pack(f">{2 * n}i", *flat))


def _alive(conn: psycopg.Connection[Any]) -> bool:
    """Whether an idle connection is still open, without asking the server: a server that
    closed it left the socket readable (its last error message, then the end of file)."""
    if conn.closed or conn.broken:
        return False
    try:
        for _ in range(4):
            if not select.select([conn.fileno()], [], [], 0)[0]:
                return conn.pgconn.status == psycopg.pq.ConnStatus.OK
            conn.pgconn.consume_input()  # raises at the end of file
    except (OSError, ValueError, psycopg.Error):
        return False
    return False  # still talking while idle: not a connection to use


def _upper(b: bytes) -> bytes:
    # Names are UTF-8, which never holds 0xFF: every name under `b` sorts below this.
    return b[:-1] + bytes([b[-1] + 1]) if b else b"\xff"


def _signed(total: int) -> int:
    return total - (1 << 32) if total >= 1 << 31 else total


class Postgres:
    """The PostgreSQL backend: a connection of its own, or connections borrowed from a
    `psycopg_pool.ConnectionPool` for each operation."""

    cheap_changed = False

    def __init__(self, target: Any, *, synchronous: str, timeout: float, pool_size: int | None) -> None:
        self._pool: Any = None
        self._own_pool = False
        self._conn: psycopg.Connection[Any] | None = None
        self._held: psycopg.Connection[Any] | None = None  # during a read transaction
        self._known = -1
        self._last = -1  # the commit the current read began at
        self._stash: tuple[int, int, list[tuple[int, bytes]] | None] | None = None
        self._autocommit_off: set[int] = set()
        self._lock_timeout = f"{max(1, int(timeout * 1000))}ms"
        self._sync = "off" if synchronous == "off" else "on"
        if isinstance(target, str):
            self._url, self._secrets, self.description = split_url(target)
            self._kwargs: dict[str, Any] = {
                **self._secrets,
                "autocommit": True,
                "connect_timeout": max(2, int(timeout)),
            }
            if pool_size is not None:
                from psycopg_pool import ConnectionPool

                self._pool = ConnectionPool(
                    self._url,
                    kwargs=self._kwargs,
                    min_size=1,
                    max_size=pool_size,
                    timeout=timeout,
                    name="quorvalent",
                    open=True,
                )
                self._own_pool = True
        else:
            self._url, self._secrets = "", {}
            self.description = f"postgresql pool {getattr(target, 'name', '?')!r}"
            self._pool = target
        try:
            self._run(self._setup, "opening")
        except BaseException:
            self.close()
            raise

    # -- connections ---------------------------------------------------------------------

    def _connect(self) -> psycopg.Connection[Any]:
        err: PersistError | None = None
        try:
            return psycopg.Connection.connect(self._url, **self._kwargs)
        except psycopg.Error as e:
            # Not chained, and scrubbed: a connection error may quote settings.
            err = PersistError(f"cannot connect to {self.description}: {_scrub(str(e), self._secrets)}")
        raise err

    def _get(self) -> tuple[psycopg.Connection[Any], bool]:
        """A connection, and whether it was opened just now. An idle connection that the
        server has closed meanwhile (a restart) is seen as such without a round trip and
        replaced before anything is sent on it."""
        if self._pool is not None:
            from psycopg_pool import PoolTimeout

            for _ in range(_POOL_TRIES):
                err: PersistError | None = None
                try:
                    conn = self._pool.getconn()
                except PoolTimeout as e:
                    err = PersistError(
                        f"{self.description}: no connection to the server: {_scrub(str(e), self._secrets)}"
                    )
                if err is not None:
                    raise err
                if _alive(conn):
                    break
                conn.close()
                self._pool.putconn(conn)  # the pool opens another in its place
            if not conn.autocommit:  # the pool's owner may want otherwise; given back as found
                conn.autocommit = True
                self._autocommit_off.add(id(conn))
            return conn, False
        if self._conn is not None and not self._conn.closed and not _alive(self._conn):
            self._conn.close()
        if self._conn is None or self._conn.closed:
            self._conn = self._connect()
            return self._conn, True
        return self._conn, False

    def _put(self, conn: psycopg.Connection[Any]) -> None:
        if self._pool is not None:
            if id(conn) in self._autocommit_off:
                self._autocommit_off.discard(id(conn))
                if not conn.closed:
                    try:
                        conn.autocommit = False
                    except psycopg.Error:
                        conn.close()
            self._pool.putconn(conn)
        elif conn.closed and conn is self._conn:
            self._conn = None

    def _fail(self, conn: psycopg.Connection[Any], e: psycopg.Error, what: str, writing: bool = False) -> PersistError:
        detail = _scrub(f"{type(e).__name__}: {e}".strip(), self._secrets)
        if conn.closed or conn.broken:
            conn.close()
            msg = f"{self.description}: the connection to the server was lost while {what} ({detail})"
            if writing:
                msg += (
                    "; the commit may or may not have been written: its changes stay in the store and the next"
                    " commit writes them again"
                )
            return PersistError(msg)
        if conn.info.transaction_status != psycopg.pq.TransactionStatus.IDLE:
            try:
                _x(conn, "ROLLBACK")
            except psycopg.Error:
                conn.close()
        return PersistError(f"{self.description}: {what} failed ({detail})" + ("; nothing was written" if writing else ""))

    def _run(self, fn: Callable[[psycopg.Connection[Any]], _T], what: str, *, writing: bool = False, hold: bool = False) -> _T:
        """`fn` on a connection. A read is made once more on a new connection if the one it
        had broke (a write is not: it may have been made). ``hold``: keep the connection
        (a read transaction)."""
        for attempt in (0, 1):
            conn, fresh = self._get()
            err: PersistError | None = None
            try:
                out = fn(conn)
            except psycopg.Error as e:
                lost = conn.closed or conn.broken
                err = self._fail(conn, e, what, writing)
                self._put(conn)
                if lost and not writing and not fresh and attempt == 0:
                    continue
            except BaseException:
                conn.close()  # interrupted mid-protocol: no telling what state it is in
                self._put(conn)
                raise
            if err is not None:
                raise err
            if hold:
                self._held = conn
            else:
                self._put(conn)
            return out
        raise AssertionError("unreachable")

    # -- schema ------------------------------------------------------------------------

    def _setup(self, conn: psycopg.Connection[Any]) -> None:
        with conn.transaction(), conn.cursor(row_factory=tuple_row) as cur:
            cur.execute("SELECT pg_advisory_xact_lock(%s)", (_SETUP_LOCK,))
            cur.execute(
                "SELECT to_regclass('qv_meta') IS NOT NULL, to_regclass('qv_ns') IS NOT NULL,"
                " to_regclass('qv_entry') IS NOT NULL, to_regclass('qv_log') IS NOT NULL"
            )
            found = cur.fetchone()
            assert found is not None
            if not any(found):
                for statement in _SCHEMA:
                    cur.execute(statement)
                cur.execute("INSERT INTO qv_meta (format) VALUES (%s)", (persist.FORMAT_VERSION,))
                return
            if not all(found):
                raise FormatError(
                    f"{self.description} has some of quorvalent's tables but not all (qv_meta, qv_ns, qv_entry, "
                    "qv_log): not a quorvalent database, or a damaged one"
                )
            try:
                with conn.transaction():
                    cur.execute("SELECT format FROM qv_meta")
                    rows = cur.fetchall()
            except psycopg.errors.UndefinedColumn:
                rows = []
            if len(rows) != 1 or type(rows[0][0]) is not int:
                raise FormatError(f"{self.description} is not a quorvalent database (its qv_meta table is not ours)")
            version = rows[0][0]
            if version > persist.FORMAT_VERSION:
                raise FormatError(
                    f"{self.description} has format version {version}, newer than this quorvalent release reads "
                    f"(version {persist.FORMAT_VERSION}); upgrade quorvalent to open it"
                )
            if version < 1:
                raise FormatError(f"{self.description} has an unknown format version {version}")

    # -- the backend protocol ----------------------------------------------------------------

    def _poll(self, conn: psycopg.Connection[Any], seen: int | None) -> tuple[int, list[tuple[int, bytes]] | None]:
        rows = _x(conn, _POLL, {"seen": -1 if seen is None else seen}, binary=True).fetchall()
        last = rows[0][0]
        if seen is None or seen < 0:
            return last, []
        records = [(s, bytes(c)) for _, s, c in rows if s is not None]
        return last, records if len(records) == max(0, last - seen) else None

    def changed(self) -> bool:
        known = self._known
        last, log = self._run(lambda conn: self._poll(conn, known), "asking for the last commit")
        if last == known:
            return False
        self._known = last
        # The log is at hand for the read that follows.
        self._stash = (known, last, log) if known >= 0 else None
        return True

    def forget_version(self) -> None:
        self._known = -1
        self._stash = None

    def begin_read(self, seen: int | None, stable: bool = False) -> tuple[int, list[tuple[int, bytes]] | None]:
        stash, self._stash = self._stash, None
        if stable:
            def begin(conn: psycopg.Connection[Any]) -> tuple[int, list[tuple[int, bytes]] | None]:
                _x(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY")
                return self._poll(conn, seen)

            last, log = self._run(begin, "reading", hold=True)
        elif stash is not None and seen is not None and stash[0] == seen:
            last, log = stash[1], stash[2]
        else:
            last, log = self._run(lambda conn: self._poll(conn, seen), "reading")
        self._last = last
        if seen == self._known:
            self._known = last  # the caller forgets it if the read fails
        return last, log

    def end_read(self) -> None:
        conn, self._held = self._held, None
        if conn is None:
            return
        try:
            if not conn.closed and conn.info.transaction_status != psycopg.pq.TransactionStatus.IDLE:
                _x(conn, "ROLLBACK")
        except psycopg.Error:
            conn.close()
        self._put(conn)

    def _read(self, fn: Callable[[psycopg.Connection[Any]], list[tuple[Any, ...]]], what: str) -> list[tuple[Any, ...]]:
        """Rows of a read after ``begin_read``, the first column the last commit's number:
        `_Moved` if that is not the one ``begin_read`` saw."""
        conn = self._held
        if conn is None:
            rows = self._run(fn, what)
        else:
            err: PersistError | None = None
            try:
                rows = fn(conn)
            except psycopg.Error as e:
                err = self._fail(conn, e, what)
            if err is not None:
                raise err
        if rows[0][0] != self._last:
            raise persist._Moved
        return rows

    def ns_under(self, prefixes: Sequence[str]) -> list[str]:
        lo = [p.encode() for p in prefixes]

        def get(conn: psycopg.Connection[Any]) -> list[bytes]:
            return [r[0] for r in _x(conn, _NS_UNDER, (_bytea_array(lo), _bytea_array([_upper(b) for b in lo])), binary=True)]

        conn = self._held
        names = self._run(get, "listing namespaces") if conn is None else get(conn)
        return sorted(self._decode_ns(n) for n in names)

    def _decode_ns(self, name: bytes) -> str:
        try:
            return bytes(name).decode()
        except UnicodeDecodeError:
            raise persist.CorruptRowError(
                f"namespace {bytes(name)!r} of {self.description} is not UTF-8 text: the row is damaged",
                repr(bytes(name)),
                "",
            ) from None

    def rows(self, names: Sequence[str], prefixes: Sequence[str] = ()) -> Iterator[tuple[str, str, bytes, int]]:
        lo = [p.encode() for p in prefixes]
        params = {
            "names": _bytea_array([n.encode() for n in names]),
            "lo": _bytea_array(lo),
            "hi": _bytea_array([_upper(b) for b in lo]),
        }
        rows = self._read(lambda conn: _x(conn, _ROWS, params, binary=True).fetchall(), "loading")
        decoded: dict[bytes, str] = {}
        for _, name, key, value, total in rows:
            if name is None:
                continue
            ns = decoded.get(name)
            if ns is None:
                ns = decoded[name] = self._decode_ns(name)
            try:
                k: Any = key.decode()
            except UnicodeDecodeError:
                k = bytes(key)  # refused by the checksum check, which names it
            yield ns, k, bytes(value), total & 0xFFFFFFFF

    def rows_at(self, pairs: Sequence[tuple[str, str]]) -> Iterator[tuple[str, str, bytes, int]]:
        params = (_bytea_array([ns.encode() for ns, _ in pairs]), _bytea_array([k.encode() for _, k in pairs]))
        for _, i, value, total in self._read(
            lambda conn: _x(conn, _ROWS_AT, params, binary=True).fetchall(), "reading changes"
        ):
            if i is not None:
                ns, key = pairs[i - 1]
                yield ns, key, bytes(value), total & 0xFFFFFFFF

    def write(
        self,
        seen: int,
        log: bytes,
        upserts: Sequence[tuple[str, str, bytes, int]],
        deletes: Sequence[tuple[str, str]],
    ) -> tuple[int, list[tuple[int, bytes]] | None]:
        places: dict[str, int] = {}
        up_at = [places.setdefault(ns, len(places) + 1) for ns, _, _, _ in upserts]
        del_at = [places.setdefault(ns, len(places) + 1) for ns, _ in deletes]
        params = (
            seen,
            log,
            _bytea_array([ns.encode() for ns in places]),
            _int4_array(up_at),
            _bytea_array([k.encode() for _, k, _, _ in upserts]),
            _bytea_array([v for _, _, v, _ in upserts]),
            _int4_array([_signed(t) for _, _, _, t in upserts]),
            _int4_array(del_at),
            _bytea_array([k.encode() for _, k in deletes]),
            persist._LOG_KEEP if (seen + 1) % persist._LOG_TRIM_EVERY == 0 else None,
            self._lock_timeout,
            self._sync,
        )

        def send(conn: psycopg.Connection[Any]) -> tuple[int, list[int] | None, list[bytes] | None]:
            row = _x(conn, _COMMIT, params, binary=True).fetchone()
            assert row is not None
            return row[0], row[1], row[2]

        seq, seqs, logs = self._run(send, "committing", writing=True)
        earlier = [(s, bytes(c)) for s, c in zip(seqs or (), logs or ())]
        self._known = seq
        if len(earlier) != seq - 1 - seen:
            self._stash = None
            return seq, None
        # The log up to this commit is at hand for a read that brings in what others did.
        self._stash = (seen, seq, earlier + [(seq, log)])
        return seq, earlier

    def close(self) -> None:
        self.end_read()
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self._own_pool:
            self._pool.close()
