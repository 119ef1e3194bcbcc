"""LangGraph on quorvalent: a checkpointer that keeps every thread in a `Store`, and
a conditional-edge router driven by a `HandoffGraph`.

Needs `langgraph-checkpoint` (``pip install quorvalent[langgraph]``); the rest of the
package does not.

Layout in the store (``lp(s)`` is ``f"{len(s)}:{s}"``, a prefix-free encoding, so no
thread id or checkpoint namespace can pass for another, whatever characters they hold):

- ``langgraph/i/{lp(thread)}``: the thread's index, one key per checkpoint namespace;
- ``langgraph/c/{lp(thread)}{lp(ns)}``: checkpoint records keyed by checkpoint id, so the
  greatest key is the newest checkpoint (uuid6 ids sort in creation order). A record is
  ``[parent id, checkpoint, refs]``: the checkpoint without its channel values, as itself
  when the codec holds it exactly and the saver has the default serializer, else
  ``[parent id, type, bytes, refs]`` with the serializer's form; refs maps each channel to
  the key of its value;
- ``langgraph/m/...``: their metadata, keyed the same way;
- ``langgraph/b/...``: channel values (blobs) keyed by channel and version, shared by
  every checkpoint that reads that version: ``[value]`` when the codec holds the value
  exactly and the saver has the default serializer, else the serializer's
  ``[type, bytes]``, and ``[]`` for a channel emptied at that version;
- ``langgraph/w/...``: pending writes, one entry per checkpoint id, kept in write order;
  each write ends with its value the same way (``value`` or ``type, bytes``).

Readers take no lock. A reader reads a checkpoint's record, then what the record reads
(values, writes, metadata), then whether the record is still there, and skips the
checkpoint if it is not. Writers keep that sound by these ordering rules, which any copy
of the store that replays the saver's operations must keep too:

1. A record is written after everything it reads (``put``).
2. Before anything a record reads is removed or replaced, the record is removed:
   deletes remove records first; ``copy_thread`` removes the target's records before it
   replaces anything else, and copies the source's records last.
3. Pending writes change only by a whole new entry that keeps the old entry's writes
   (``put_writes``), so any entry a reader sees is one the checkpoint had.
4. A key keeps its meaning: a blob key (channel, version) names one value and a
   checkpoint id one checkpoint, also in a thread copied from another, which shares
   them. (A ``put`` of an id the namespace already holds replaces it, but not
   atomically for readers; LangGraph never stores an id twice.)
"""

from __future__ import annotations

import dataclasses
import random
import threading
from collections.abc import AsyncIterator, Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from langchain_core.runnables import RunnableConfig
from langgraph.checkpoint.base import (
    WRITES_IDX_MAP,
    BaseCheckpointSaver,
    ChannelVersions,
    Checkpoint,
    CheckpointMetadata,
    CheckpointTuple,
    DeltaChannelHistory,
    PendingWrite,
    get_checkpoint_id,
    get_checkpoint_metadata,
)
from langgraph.checkpoint.serde.base import SerializerProtocol

from quorvalent._core import HandoffGraph, Store, roundtrips
from quorvalent._memory import QuorvalentStore as QuorvalentStore

if TYPE_CHECKING:
    from quorvalent._durable_saver import SaverContext

__all__ = ["QuorvalentSaver", "router"]

_INDEX = "langgraph/i/"
_CKPT = "langgraph/c/"
_META = "langgraph/m/"
_BLOB = "langgraph/b/"
_WRITES = "langgraph/w/"
_STRIPES = 64
_CHUNK = 128  # checkpoints read per store round trip while listing
_NAMES_CACHE = 4096
# The saver's own `list` method hides the builtin inside the class body.
_Record = list[Any]
_Found = list[tuple[str, _Record, Any]]
_TupleList = list[CheckpointTuple]
_Strs = list[str]
_Items = list[tuple[str, str, Any]]


def _lp(s: str, what: str) -> str:
    if not s.isascii():
        try:
            s.encode()
        except UnicodeEncodeError:
            raise ValueError(
                f"{what} {s!r} cannot be stored: it is not valid Unicode text "
                "(it holds a lone surrogate)"
            ) from None
    return f"{len(s)}:{s}"


def _unlp(s: str, at: int) -> tuple[str, int]:
    colon = s.index(":", at)
    end = colon + 1 + int(s[at:colon])
    return s[colon + 1 : end], end


def _blob_key(channel: str, version: str | int | float) -> str:
    t = type(version)
    tag = "s" if t is str else "i" if t is int else "f"
    return f"{len(channel)}:{channel}{tag}{version!r}" if tag == "f" else f"{len(channel)}:{channel}{tag}{version}"


def _never(v: Any) -> bool:
    return False


def _typed(typed: tuple[str, Any]) -> tuple[str, bytes]:
    # The default serializer hands a bytearray back as it is, and the codec takes bytes.
    t, b = typed
    return typed if type(b) is bytes else (t, bytes(b))


class _Names:
    """The store namespaces of one thread's checkpoint namespace."""

    __slots__ = ("thread", "lock", "index", "ckpt", "meta", "blob", "writes")

    def __init__(self, t: str, ns: str, lock: threading.Lock) -> None:
        tail = t + _lp(ns, "checkpoint_ns")
        self.thread = t
        self.lock = lock
        self.index = _INDEX + t
        self.ckpt = _CKPT + tail
        self.meta = _META + tail
        self.blob = _BLOB + tail
        self.writes = _WRITES + tail


class QuorvalentSaver(BaseCheckpointSaver[str]):
    """A LangGraph checkpointer that keeps checkpoints, channel values and pending writes
    in a quorvalent `Store`.

    ``QuorvalentSaver()`` keeps everything in this process's memory: it is all lost when
    the process exits. For state that survives a restart, open a database instead:
    ``with QuorvalentSaver.from_conn_string("sqlite:///agents.db") as saver: ...``.

    ``store``: the store to use (a new one if omitted); it may hold other data as long as
    no namespace of its own starts with ``langgraph/``. Since everything lives in the
    store, ``store.snapshot()`` captures every thread at once and ``store.restore(s)``
    takes every thread back with it (restore while no graph runs on the saver).

    Thread-safe: any number of OS threads may drive their own LangGraph threads through
    one saver. Changes to one thread are serialized by a lock striped over thread ids, so
    share the saver, not just the store, between the threads that write it. Readers take
    no lock and still see every checkpoint whole: a checkpoint's record is written after
    the values, writes and metadata it reads and removed before them, and a reader checks
    that the record is still there after reading them (the module's ordering rules).

    ``copy_thread(source, target)`` makes the target an exact copy of the source (what
    the target held before is replaced) with a constant number of store calls per
    checkpoint namespace, whatever the thread's length. Meanwhile readers of the target
    find it as it was, empty, or as the copy.
    ``prune(..., strategy="keep_latest")`` keeps the newest checkpoint of every checkpoint
    namespace; it is not aware of LangGraph's beta ``DeltaChannel`` (do not prune threads
    whose graph uses one). Metadata the store's codec holds exactly is stored as itself,
    so ``list(filter=...)`` reads it without the serializer; other metadata (datetimes,
    sets, ...) goes through the serializer.
    """

    store: Store

    def __init__(self, store: Store | None = None, *, serde: SerializerProtocol | None = None) -> None:
        super().__init__(serde=serde)
        # A caller's serializer may encrypt or transform what it sees, so it gets every
        # channel value and write; with the default one, values the codec holds exactly
        # are stored as themselves.
        self._plain_value: Callable[[Any], bool] = roundtrips if serde is None else _never
        self._exact: Callable[[Any], Any] | None = self._serialized if serde is None else None
        self.store = Store() if store is None else store
        self._locks = [threading.Lock() for _ in range(_STRIPES)]
        self._names_cache: dict[tuple[str, str], _Names] = {}
        self._channels: dict[str, str] = {}  # channel -> the blob key prefix

    @classmethod
    def from_conn_string(
        cls,
        conn_string: Any,
        *,
        serde: SerializerProtocol | None = None,
        synchronous: str = "full",
        pool_size: int | None = None,
        timeout: float = 30.0,
    ) -> SaverContext:
        """A durable saver on the database at `conn_string`, for ``with`` or ``async with``.

        ``sqlite:///path/agents.db`` (or a bare file path, as ``SqliteSaver`` takes it), or
        ``postgresql://user:password@host:port/dbname`` (``pip install
        'quorvalent[postgres]'``), or a ``psycopg_pool.ConnectionPool`` to borrow
        connections from. Every ``put``, ``put_writes``, delete, ``copy_thread`` and
        ``prune`` is committed before it returns; a thread's checkpoints load from the
        database when the thread is first used, and every read sees what other processes
        committed before it began. ``synchronous``: see `quorvalent.persist` (``"full"``,
        the default, survives a power loss; SQLite's ``"normal"`` survives a crash of the
        process). ``pool_size`` (PostgreSQL): connections from a pool of up to this many
        instead of one connection. ``timeout``: seconds to wait for another process's
        commit, or for a connection, before an operation fails. The database is closed
        when the block ends.
        """
        from quorvalent._durable_saver import DurableSaver, SaverContext

        options: dict[str, Any] = {"synchronous": synchronous, "timeout": timeout}
        if pool_size is not None:
            options["pool_size"] = pool_size
        return SaverContext(conn_string, lambda db: DurableSaver(db, serde=serde), options)

    def _names(self, thread_id: Any, ns: str) -> _Names:
        # Names only (never store contents), so a restore of the store cannot stale them.
        # LangGraph itself turns a non-str thread id into its str form. Keyed by that form
        # only: 1, True and 1.0 are equal as keys but are three threads.
        if type(thread_id) is not str:
            thread_id = str(thread_id)
        key = (thread_id, ns)
        names = self._names_cache.get(key)
        if names is None:
            t = _lp(thread_id, "thread_id")
            names = _Names(t, ns, self._lock(t))
            if len(self._names_cache) >= _NAMES_CACHE:
                self._names_cache.clear()
            self._names_cache[key] = names
        return names

    def _lock(self, t: str) -> threading.Lock:
        return self._locks[hash(t) % _STRIPES]

    def _serialized(self, v: Any) -> Any:
        # What put stores for what the codec would not give back as it was: a value comes
        # wrapped as [value], metadata is a dict, a record is [parent, checkpoint, refs].
        if type(v) is dict:
            return _typed(self.serde.dumps_typed(v))
        if len(v) == 1:
            return _typed(self.serde.dumps_typed(v[0]))
        return [v[0], *_typed(self.serde.dumps_typed(v[1])), v[2]]

    def _md(self, md: Any) -> Any:
        return md if type(md) is dict else self.serde.loads_typed(md)

    # -- reading ---------------------------------------------------------------------

    def _load(self, thread_id: Any, ns: str, names: _Names, found: _Found) -> _TupleList:
        """Read what the records in `found` read, in one round trip, and build the tuples
        of those whose records are still there afterwards."""
        pairs: list[tuple[str, str]] = []
        blob_ns, writes_ns, meta_ns = names.blob, names.writes, names.meta
        for cid, rec, _ in found:
            pairs.extend([(blob_ns, key) for key in rec[-1].values()])
            pairs.append((writes_ns, cid))
            pairs.append((meta_ns, cid))
        got = self.store.get_many(pairs)
        contains, ckpt_ns = self.store.contains, names.ckpt
        loads = self.serde.loads_typed
        out: _TupleList = []
        at = 0
        for cid, rec, md in found:
            parent, refs = rec[0], rec[-1]
            n = len(refs)
            blobs = got[at : at + n]
            writes = got[at + n]
            if md is None:
                md = got[at + n + 1]
            at += n + 2
            # Asked after everything the record reads was read: a record still there was
            # not removed meanwhile, so nothing it reads was changed (ordering rules 2-4).
            if not contains(ckpt_ns, cid):
                continue
            values: dict[str, Any] = {}
            for channel, blob in zip(refs, blobs):
                # A version never stored is skipped, as LangGraph's own savers do; []
                # marks a channel emptied at that version.
                if blob:
                    values[channel] = blob[0] if len(blob) == 1 else loads(blob)
            checkpoint: Checkpoint = rec[1] if len(rec) == 3 else loads((rec[1], rec[2]))
            checkpoint["channel_values"] = values
            metadata: Any = (md if type(md) is dict else loads(md)) if md is not None else {}
            out.append(
                CheckpointTuple(
                    {"configurable": {"thread_id": thread_id, "checkpoint_ns": ns, "checkpoint_id": cid}},
                    checkpoint,
                    metadata,
                    {"configurable": {"thread_id": thread_id, "checkpoint_ns": ns, "checkpoint_id": parent}}
                    if parent
                    else None,
                    [(w[1], w[3], w[4] if len(w) == 5 else loads((w[4], w[5]))) for w in writes] if writes else [],
                )
            )
        return out

    def get_tuple(self, config: RunnableConfig) -> CheckpointTuple | None:
        conf = config["configurable"]
        thread_id = conf["thread_id"]
        ns = conf.get("checkpoint_ns", "")
        names = self._names_cache.get((thread_id, ns)) if type(thread_id) is str else None
        if names is None:
            names = self._names(thread_id, ns)
        store = self.store
        cid = get_checkpoint_id(config)
        if cid is not None:
            rec = store.get(names.ckpt, cid)
            found = self._load(thread_id, ns, names, [(cid, rec, None)]) if rec is not None else None
            return found[0]._replace(config=config) if found else None
        while True:
            newest = store.max_key(names.ckpt)
            if newest is None:
                return None
            rec = store.get(names.ckpt, newest)
            if rec is not None:  # else deleted between the two reads
                found = self._load(thread_id, ns, names, [(newest, rec, None)])
                if found:
                    return found[0]

    def get_delta_channel_history(
        self, *, config: RunnableConfig, channels: Sequence[str]
    ) -> Mapping[str, DeltaChannelHistory]:
        """Per channel, the writes along the target's parent chain back to the nearest
        ancestor that stores a value for it, and that value as ``seed`` (LangGraph's
        ``DeltaChannel`` rebuilds its value from them). Reads the store directly: two
        store calls per ancestor, one of them the ordering rules' record check."""
        if not channels:
            return {}
        conf = config["configurable"]
        thread_id = conf["thread_id"]
        ns = conf.get("checkpoint_ns", "")
        names = self._names(thread_id, ns)
        store, loads = self.store, self.serde.loads_typed
        ckpt_ns, blob_ns, writes_ns = names.ckpt, names.blob, names.writes
        collected: dict[str, list[PendingWrite]] = {ch: [] for ch in channels}
        seeds: dict[str, Any] = {}
        remaining = set(channels)
        target_id = get_checkpoint_id(config) or store.max_key(ckpt_ns)
        target = store.get(ckpt_ns, target_id) if target_id else None
        # The target's own writes are pending for the next step: the walk starts at its parent.
        cid: str = target[0] if target is not None and target[0] else ""
        rec = store.get(ckpt_ns, cid) if cid else None
        seen: set[str] = set()
        while rec is not None and remaining:
            parent, refs = rec[0], rec[-1]
            want = [ch for ch in remaining if ch in refs]
            pairs = [(blob_ns, refs[ch]) for ch in want]
            pairs.append((writes_ns, cid))
            if parent:
                pairs.append((ckpt_ns, parent))  # the next record, read before its parts
            got = store.get_many(pairs)
            if not store.contains(ckpt_ns, cid):
                break  # removed meanwhile: the chain ends here, as for a missing parent
            writes = got[len(want)]
            if writes:
                # Newest first here, like the walk; the lists are reversed at the end.
                for w in reversed(writes):
                    if w[3] in remaining:
                        collected[w[3]].append((w[1], w[3], w[4] if len(w) == 5 else loads((w[4], w[5]))))
            for ch, blob in zip(want, got):
                if blob:  # [] marks a channel emptied at that version: walk on
                    seeds[ch] = blob[0] if len(blob) == 1 else loads(blob)
                    remaining.discard(ch)
            seen.add(cid)
            if not parent:
                break
            if parent in seen:
                raise ValueError(f"checkpoint {cid!r} of thread {thread_id!r} has an ancestor for parent")
            cid, rec = parent, got[-1]
        result: dict[str, DeltaChannelHistory] = {}
        for ch in channels:
            entry: DeltaChannelHistory = {"writes": collected[ch][::-1]}
            if ch in seeds:
                entry["seed"] = seeds[ch]
            result[ch] = entry
        return result

    def _thread_ids(self) -> _Strs:
        out = [_unlp(name, len(_INDEX))[0] for name in self.store.namespaces(_INDEX)]
        out.sort()
        return out

    def list(
        self,
        config: RunnableConfig | None,
        *,
        filter: dict[str, Any] | None = None,
        before: RunnableConfig | None = None,
        limit: int | None = None,
    ) -> Iterator[CheckpointTuple]:
        store = self.store
        if config is not None:
            conf = config["configurable"]
            threads = [conf["thread_id"]]
            only_ns = conf.get("checkpoint_ns")
            only_id = get_checkpoint_id(config)
        else:
            threads, only_ns, only_id = self._thread_ids(), None, None
        before_id = get_checkpoint_id(before) if before else None
        if limit is not None and limit <= 0:
            return
        wanted = list(filter.items()) if filter else None
        for thread_id in threads:
            index = self._names(thread_id, "").index
            nss = [only_ns] if only_ns is not None else sorted(store.keys(index))
            for ns in nss:
                names = self._names(thread_id, ns)
                if only_id is not None:
                    ids = [only_id] if before_id is None or only_id < before_id else []
                else:
                    ids = store.scan(names.ckpt, stop=before_id, reverse=True, limit=None if wanted else limit)
                for start in range(0, len(ids), _CHUNK):
                    chunk = ids[start : start + _CHUNK]
                    found: _Found = []
                    if wanted:
                        # Metadata first; records only for the checkpoints that match.
                        mds = store.get_many([(names.meta, cid) for cid in chunk])
                        hits = []
                        for cid, md in zip(chunk, mds):
                            if md is None:
                                continue
                            if type(md) is not dict:
                                md = self.serde.loads_typed(md)
                            for k, v in wanted:
                                if md.get(k) != v:
                                    break
                            else:
                                hits.append((cid, md))
                                if limit is not None and len(hits) >= limit:
                                    break
                        recs = store.get_many([(names.ckpt, cid) for cid, _ in hits])
                        found = [(cid, rec, md) for (cid, md), rec in zip(hits, recs) if rec is not None]
                    else:
                        recs = store.get_many([(names.ckpt, cid) for cid in chunk])
                        found = [(cid, rec, None) for cid, rec in zip(chunk, recs) if rec is not None]
                    for tup in self._load(thread_id, ns, names, found):
                        yield tup
                        if limit is not None:
                            limit -= 1
                            if limit <= 0:
                                return

    # -- writing ---------------------------------------------------------------------

    def put(
        self,
        config: RunnableConfig,
        checkpoint: Checkpoint,
        metadata: CheckpointMetadata,
        new_versions: ChannelVersions,
    ) -> RunnableConfig:
        conf = config["configurable"]
        thread_id = conf["thread_id"]
        ns = conf.get("checkpoint_ns", "")
        names = self._names_cache.get((thread_id, ns)) if type(thread_id) is str else None
        if names is None:
            names = self._names(thread_id, ns)
        dumps = self.serde.dumps_typed
        c: dict[str, Any] = dict(checkpoint)
        values = c.pop("channel_values")
        versions = checkpoint["channel_versions"]
        channels = self._channels
        refs: dict[str, str] = {}
        for ch, v in versions.items():
            # The common case of _blob_key, with the channel's part cached.
            head = channels.get(ch)
            if head is None:
                if len(channels) >= _NAMES_CACHE:
                    channels.clear()
                head = channels[ch] = f"{len(ch)}:{ch}"
            refs[ch] = f"{head}s{v}" if type(v) is str else _blob_key(ch, v)
        blob_ns = names.blob
        md = get_checkpoint_metadata(config, metadata)
        cid = checkpoint["id"]
        items: _Items
        exact = self._exact
        if exact is not None:
            # Values go in as [value], metadata and the record as themselves; the store's
            # encoder hands to _serialized whatever would not come back as it was.
            items = [
                (blob_ns, refs[ch] if versions.get(ch) == v else _blob_key(ch, v), [values[ch]] if ch in values else [])
                for ch, v in new_versions.items()
            ]
            items.append((names.meta, cid, md))
        else:
            items = [
                (blob_ns, refs[ch] if versions.get(ch) == v else _blob_key(ch, v), _typed(dumps(values[ch])) if ch in values else [])
                for ch, v in new_versions.items()
            ]
            items.append((names.meta, cid, md if roundtrips(md) else _typed(dumps(md))))
        parent = conf.get("checkpoint_id")
        record = [parent, c, refs] if exact is not None else [parent, *_typed(dumps(c)), refs]
        store = self.store
        # The index entry is written every time: cheaper than a store call to ask for it.
        items.append((names.index, ns, True))
        with names.lock:
            # Values, metadata and the index entry land before the record that reads them.
            store.set_many(items, fallback=exact)
            store.set_many([(names.ckpt, cid, record)], fallback=exact)
        return {"configurable": {"thread_id": thread_id, "checkpoint_ns": ns, "checkpoint_id": cid}}

    def put_writes(
        self,
        config: RunnableConfig,
        writes: Sequence[tuple[str, Any]],
        task_id: str,
        task_path: str = "",
    ) -> None:
        conf = config["configurable"]
        ns = conf.get("checkpoint_ns", "")
        cid = conf["checkpoint_id"]
        thread_id = conf["thread_id"]
        names = self._names_cache.get((thread_id, ns)) if type(thread_id) is str else None
        if names is None:
            names = self._names(thread_id, ns)
        dumps, plain = self.serde.dumps_typed, self._plain_value
        store = self.store
        with names.lock:
            stored = store.get(names.writes, cid)
            if not stored:
                # The usual case: the first writes of the checkpoint, all new.
                entry = []
                special = False
                for idx, (channel, value) in enumerate(writes):
                    if channel in WRITES_IDX_MAP:
                        idx = WRITES_IDX_MAP[channel]
                        special = True
                    entry.append(
                        [task_path, task_id, idx, channel, value]
                        if plain(value)
                        else [task_path, task_id, idx, channel, *_typed(dumps(value))]
                    )
                if special:  # a special channel written twice keeps its last write
                    entry = list({e[2]: e for e in entry}.values())
            else:
                by_key = {(w[1], w[2]): w for w in stored}
                for idx, (channel, value) in enumerate(writes):
                    idx = WRITES_IDX_MAP.get(channel, idx)
                    if idx >= 0 and (task_id, idx) in by_key:
                        continue  # a retried task's regular writes are kept from its first run
                    by_key[(task_id, idx)] = (
                        [task_path, task_id, idx, channel, value]
                        if plain(value)
                        else [task_path, task_id, idx, channel, *_typed(dumps(value))]
                    )
                entry = list(by_key.values())
            # (task path, task id, index) come first in each entry and (task id, index)
            # is unique, so plain list order is LangGraph's write order.
            entry.sort()
            if stored:
                store.set(names.writes, cid, entry)
            else:
                # With the index entry, also for a checkpoint deleted meanwhile: the index
                # keeps the writes reachable by the next delete.
                store.set_many([(names.writes, cid, entry), (names.index, ns, True)])

    # -- deleting and copying --------------------------------------------------------

    def _drop(self, names: _Names, ns: str) -> None:
        store = self.store
        for name in (names.ckpt, names.meta, names.writes, names.blob):  # records first
            store.drop_namespace(name)
        store.delete(names.index, ns)

    def delete_thread(self, thread_id: str) -> None:
        index = self._names(thread_id, "").index
        with self._lock(self._names(thread_id, "").thread):
            for ns in self.store.keys(index):
                self._drop(self._names(thread_id, ns), ns)

    def _delete(self, names: _Names, ns: str, gone: _Strs, cids: _Strs) -> None:
        """Delete the checkpoints `gone` out of `cids` (all of the namespace), their
        writes and metadata, and every value that no remaining checkpoint reads (the
        caller holds the thread's lock)."""
        store = self.store
        if len(gone) == len(cids):
            self._drop(names, ns)
            return
        for cid in gone:
            store.delete(names.ckpt, cid)
        for cid in gone:
            store.delete(names.writes, cid)
            store.delete(names.meta, cid)
        gone_set = set(gone)
        live: set[str] = set()
        for rec in store.get_many([(names.ckpt, cid) for cid in cids if cid not in gone_set]):
            if rec is not None:
                live.update(rec[-1].values())
        for key in store.keys(names.blob):
            if key not in live:
                store.delete(names.blob, key)

    def delete_for_runs(self, run_ids: Sequence[str]) -> None:
        runs = set(run_ids)
        if not runs:
            return
        store = self.store
        for thread_id in self._thread_ids():
            with self._lock(self._names(thread_id, "").thread):
                for ns in store.keys(self._names(thread_id, "").index):
                    names = self._names(thread_id, ns)
                    cids = store.keys(names.ckpt)
                    mds = store.get_many([(names.meta, cid) for cid in cids])
                    gone = [cid for cid, md in zip(cids, mds) if md is not None and self._md(md).get("run_id") in runs]
                    if gone:
                        self._delete(names, ns, gone, cids)

    def prune(self, thread_ids: Sequence[str], *, strategy: str = "keep_latest") -> None:
        if strategy not in ("keep_latest", "delete"):
            raise ValueError(f"unknown prune strategy {strategy!r} (expected 'keep_latest' or 'delete')")
        store = self.store
        for thread_id in thread_ids:
            if strategy == "delete":
                self.delete_thread(thread_id)
                continue
            with self._lock(self._names(thread_id, "").thread):
                for ns in store.keys(self._names(thread_id, "").index):
                    names = self._names(thread_id, ns)
                    cids = store.keys(names.ckpt)
                    if cids:
                        newest = max(cids)
                        self._delete(names, ns, [cid for cid in cids if cid != newest], cids)

    def copy_thread(self, source_thread_id: str, target_thread_id: str) -> None:
        src, dst = self._names(source_thread_id, ""), self._names(target_thread_id, "")
        if src.thread == dst.thread:
            return
        first, second = sorted((hash(src.thread) % _STRIPES, hash(dst.thread) % _STRIPES))
        store = self.store
        with self._locks[first], self._locks[second] if second != first else _NoLock():
            src_nss = store.keys(src.index)
            dst_nss = store.keys(dst.index)
            # Every record of the target goes before anything it reads is replaced, and
            # the copied records come last (ordering rules 1 and 2): meanwhile readers
            # of the target find it as it was, empty, or as the copy.
            for ns in dst_nss:
                store.drop_namespace(self._names(target_thread_id, ns).ckpt)
            for ns in dst_nss:
                if ns not in src_nss:
                    self._drop(self._names(target_thread_id, ns), ns)
            for ns in src_nss:
                a, b = self._names(source_thread_id, ns), self._names(target_thread_id, ns)
                for x, y in ((a.blob, b.blob), (a.writes, b.writes), (a.meta, b.meta), (a.ckpt, b.ckpt)):
                    store.copy_namespace(x, y)
            store.copy_namespace(src.index, dst.index)

    # -- versions and async twins ----------------------------------------------------

    def get_next_version(self, current: str | None, channel: None) -> str:
        # The random part keeps a fork's new versions apart from the versions that the
        # original branch wrote after the fork point (values are keyed by version).
        if current is None:
            current_v = 0
        elif isinstance(current, int):
            current_v = current
        else:
            current_v = int(current.split(".")[0])
        return f"{current_v + 1:032}.{random.random():016}"

    async def aget_tuple(self, config: RunnableConfig) -> CheckpointTuple | None:
        return self.get_tuple(config)

    async def aget_delta_channel_history(
        self, *, config: RunnableConfig, channels: Sequence[str]
    ) -> Mapping[str, DeltaChannelHistory]:
        return self.get_delta_channel_history(config=config, channels=channels)

    async def alist(
        self,
        config: RunnableConfig | None,
        *,
        filter: dict[str, Any] | None = None,
        before: RunnableConfig | None = None,
        limit: int | None = None,
    ) -> AsyncIterator[CheckpointTuple]:
        for item in self.list(config, filter=filter, before=before, limit=limit):
            yield item

    async def aput(
        self,
        config: RunnableConfig,
        checkpoint: Checkpoint,
        metadata: CheckpointMetadata,
        new_versions: ChannelVersions,
    ) -> RunnableConfig:
        return self.put(config, checkpoint, metadata, new_versions)

    async def aput_writes(
        self,
        config: RunnableConfig,
        writes: Sequence[tuple[str, Any]],
        task_id: str,
        task_path: str = "",
    ) -> None:
        self.put_writes(config, writes, task_id, task_path)

    async def adelete_thread(self, thread_id: str) -> None:
        self.delete_thread(thread_id)

    async def adelete_for_runs(self, run_ids: Sequence[str]) -> None:
        self.delete_for_runs(run_ids)

    async def acopy_thread(self, source_thread_id: str, target_thread_id: str) -> None:
        self.copy_thread(source_thread_id, target_thread_id)

    async def aprune(self, thread_ids: Sequence[str], *, strategy: str = "keep_latest") -> None:
        self.prune(thread_ids, strategy=strategy)


class _NoLock:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def router(graph: HandoffGraph, node: str) -> Callable[[Any], str]:
    """A router for ``StateGraph.add_conditional_edges(node, router(graph, node))``.

    Routes the state with ``graph.route(node, state)`` and returns LangGraph's ``END``
    when no edge of `node` matches. A dict state (the usual ``TypedDict`` state) is
    routed as it is; a pydantic model is routed as its ``model_dump()`` and a dataclass
    as ``dataclasses.asdict``; any other state is handed to ``route`` unchanged, which
    reads it as the codec would (and raises TypeError for types it does not know).

    Raises ValueError if the graph has no node `node`: routing from a node it lacks
    would end every run there, so a misspelt name fails when the router is made.
    """
    from langgraph.graph import END

    if not graph.has_node(node):
        raise ValueError(f"router(): the graph has no node {node!r}")
    route = graph.route

    def route_state(state: Any) -> str:
        if type(state) is not dict:
            if hasattr(state, "model_dump"):
                state = state.model_dump()
            elif dataclasses.is_dataclass(state) and not isinstance(state, type):
                state = dataclasses.asdict(state)
        target = route(node, state)
        return END if target is None else target

    route_state.__name__ = f"route_{node}"
    return route_state
