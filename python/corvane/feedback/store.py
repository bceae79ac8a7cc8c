"""The feedback store (SQLAlchemy Core).

``open_store(url)``: SQLite by default (a file path or ``sqlite:///path``),
PostgreSQL with ``postgresql://user:pass@host/db`` (driver psycopg, the
``postgres`` extra) for deployments with several replicas.

SQLite: the file is put in WAL mode (readers never wait for the writer) and
this process writes through one lock (one writer); other processes wait up
to ``busy_timeout`` for the file lock.  Every write is one transaction, so a
failure leaves what was stored before it whole.
"""
from __future__ import annotations

import json
import math
import re
import threading
import time
import uuid
from pathlib import Path
from typing import Any, Iterable, Mapping

import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError

from . import schema

__all__ = ["FeedbackStore", "FeedbackError", "open_store", "new_answer_id", "normalize_url", "parse_rating",
           "LOW_RATING", "DEFAULT_DATABASE"]

DEFAULT_DATABASE = "feedback.db"  # in the data folder
LOW_RATING = 2  # ratings 1..5; at most this is "low-rated"
MAX_COMMENT_CHARS = 2000
MAX_QUESTION_CHARS = 4000
_ANSWER_ID = re.compile(r"^[0-9a-f]{32}$")
_THUMBS = {"up": 5, "down": 1, "👍": 5, "👎": 1}


class FeedbackError(ValueError):
    """Bad input to the store (an unknown answer id, a rating out of range…)
    or a database it cannot use; ``field`` names the parameter at fault."""

    def __init__(self, message: str, field: str | None = None, *, status: int = 422):
        super().__init__(message)
        self.field = field
        self.status = status


def new_answer_id() -> str:
    """A fresh answer id: 32 lower-case hex digits."""
    return uuid.uuid4().hex


def parse_rating(rating: Any) -> int:
    """1..5, or "up"/"down" (👍 = 5, 👎 = 1)."""
    if isinstance(rating, str) and rating.strip().lower() in _THUMBS:
        return _THUMBS[rating.strip().lower()]
    if isinstance(rating, bool) or not isinstance(rating, int) or not 1 <= rating <= 5:
        raise FeedbackError(f"rating: must be an integer from 1 to 5, or 'up' or 'down', not {rating!r}", "rating")
    return rating


def normalize_url(url: str | Path) -> str:
    """A SQLAlchemy URL: a plain path is a SQLite file; ``postgresql://`` and
    ``postgres://`` use the psycopg driver."""
    text = str(url)
    if "://" not in text:
        return "sqlite:///" + str(Path(text).expanduser().absolute())
    scheme, rest = text.split("://", 1)
    if scheme in ("postgres", "postgresql"):
        return "postgresql+psycopg://" + rest
    if scheme.startswith("postgresql+") or scheme.startswith("sqlite"):
        return text
    raise FeedbackError(f"--database: {scheme}:// is not supported (use a file path, sqlite:///FILE "
                        "or postgresql://USER@HOST/DB)", "database")


def _redacted(url: str) -> str:
    try:
        return sa.engine.make_url(url).render_as_string(hide_password=True)
    except Exception:
        return "the database"


class FeedbackStore:
    def __init__(self, url: str | Path, *, busy_timeout: float = 10.0, log_questions: bool = False):
        self.url = normalize_url(url)
        self.log_questions = log_questions
        self._write_lock = threading.Lock()
        self.is_sqlite = self.url.startswith("sqlite")
        if self.is_sqlite:
            path = sa.engine.make_url(self.url).database
            if path and path != ":memory:":
                folder = Path(path).parent
                if not folder.is_dir():
                    raise FeedbackError(f"--database: {folder}: no such folder", "database")
            self.engine = sa.create_engine(self.url, connect_args={"timeout": busy_timeout})

            @sa.event.listens_for(self.engine, "connect")
            def _pragmas(dbapi_conn, _record):
                cur = dbapi_conn.cursor()
                cur.execute("PRAGMA journal_mode=WAL")
                cur.execute("PRAGMA synchronous=NORMAL")
                cur.execute("PRAGMA foreign_keys=ON")
                cur.close()
        else:
            try:
                self.engine = sa.create_engine(self.url, pool_pre_ping=True)
            except ImportError as exc:
                raise FeedbackError(f"--database: PostgreSQL needs the psycopg package "
                                    f"(pip install 'corvane[postgres]'): {exc}", "database") from None
        try:
            self.version = self._migrate()
        except FeedbackError:
            self.engine.dispose()
            raise
        except sa.exc.OperationalError as exc:
            self.engine.dispose()
            raise FeedbackError(f"--database: cannot open {_redacted(self.url)}: "
                                f"{str(exc.orig).strip().splitlines()[0] if exc.orig else exc}",
                                "database", status=503) from None

    # ---- schema ----------------------------------------------------------------
    def _migrate(self) -> int:
        with self._write_lock, self.engine.begin() as conn:
            if self.engine.dialect.name == "postgresql":
                # replicas starting together: one migrates, the others wait for it
                conn.execute(sa.text("SELECT pg_advisory_xact_lock(7203418)"))
            schema.schema_version.create(conn, checkfirst=True)
            row = conn.execute(sa.select(schema.schema_version.c.version)).first()
            current = row[0] if row else 0
            if current > schema.LATEST:
                raise FeedbackError(f"--database: {_redacted(self.url)} has schema version {current}, newer than "
                                    f"this corvane knows ({schema.LATEST}); upgrade corvane", "database")
            for step in schema.MIGRATIONS[current:]:
                step(conn)
            if row is None:
                conn.execute(schema.schema_version.insert().values(id=1, version=schema.LATEST))
            elif current != schema.LATEST:
                conn.execute(schema.schema_version.update().values(version=schema.LATEST))
            return schema.LATEST

    def close(self) -> None:
        self.engine.dispose()

    def ping(self) -> None:
        """Raises when the database cannot be reached (the service's /readyz)."""
        with self.engine.connect() as conn:
            conn.execute(sa.text("SELECT 1"))

    def __enter__(self) -> "FeedbackStore":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _write(self):
        """One transaction under the process's write lock."""
        store = self

        class _Tx:
            def __enter__(self):
                store._write_lock.acquire()
                try:
                    self.ctx = store.engine.begin()
                    return self.ctx.__enter__()
                except BaseException:
                    store._write_lock.release()
                    raise

            def __exit__(self, *exc):
                try:
                    return self.ctx.__exit__(*exc)
                finally:
                    store._write_lock.release()

        return _Tx()

    # ---- writes ------------------------------------------------------------------
    def record_answer(self, question: str, *, refused: bool, answer_id: str | None = None,
                      vehicle: str | None = None, scenes: Iterable[Mapping[str, Any]] = (),
                      now: float | None = None) -> str:
        """Stores an answer given and returns its id.  The question text is
        kept only with ``log_questions``; a refused one also goes to the
        question log."""
        if not isinstance(question, str):
            raise FeedbackError(f"question: must be a string, not {type(question).__name__}", "question")
        if vehicle is not None and (not isinstance(vehicle, str) or len(vehicle) > 200):
            raise FeedbackError("vehicle: must be a vehicle name of at most 200 characters", "vehicle")
        answer_id = answer_id or new_answer_id()
        if not _ANSWER_ID.match(answer_id):
            raise FeedbackError(f"answer_id: {answer_id!r} is not an answer id", "answer_id")
        now = time.time() if now is None else now
        kept = question[:MAX_QUESTION_CHARS] if self.log_questions else None
        slim = [{k: s.get(k) for k in ("scene_id", "manual_id", "title") if k in s} for s in scenes]
        with self._write() as conn:
            conn.execute(schema.answers.insert().values(
                answer_id=answer_id, created_at=now, refused=bool(refused), question=kept,
                vehicle=vehicle, scenes=json.dumps(slim, ensure_ascii=False)))
            if refused and kept is not None:
                conn.execute(schema.questions.insert().values(
                    created_at=now, reason="refused", question=kept, answer_id=answer_id, vehicle=vehicle))
        return answer_id

    def record_feedback(self, answer_id: Any, rating: Any, comment: Any = None, *,
                        now: float | None = None) -> dict[str, Any]:
        """Stores the rating of an answer (a later one replaces it).  An
        unknown answer id is a FeedbackError with status 404."""
        if not isinstance(answer_id, str) or not _ANSWER_ID.match(answer_id):
            raise FeedbackError(f"answer_id: must be the answer_id of an answer, not {answer_id!r}", "answer_id")
        value = parse_rating(rating)
        if comment is not None:
            if not isinstance(comment, str):
                raise FeedbackError("comment: must be a string", "comment")
            if len(comment) > MAX_COMMENT_CHARS:
                raise FeedbackError(f"comment: at most {MAX_COMMENT_CHARS} characters, not {len(comment)}",
                                    "comment")
            comment = comment.strip() or None
        now = time.time() if now is None else now
        a, f = schema.answers, schema.feedback
        for attempt in (0, 1):
            try:
                with self._write() as conn:
                    ans = conn.execute(sa.select(a.c.question, a.c.vehicle).where(a.c.answer_id == answer_id)).first()
                    if ans is None:
                        raise FeedbackError(f"answer_id: no answer {answer_id}", "answer_id", status=404)
                    previous = conn.execute(sa.select(f.c.rating).where(f.c.answer_id == answer_id)).first()
                    values = dict(created_at=now, rating=value, comment=comment)
                    if previous is None:
                        conn.execute(f.insert().values(answer_id=answer_id, **values))
                    else:
                        conn.execute(f.update().where(f.c.answer_id == answer_id).values(**values))
                    q = schema.questions
                    low_logged = conn.execute(sa.select(q.c.id).where(
                        q.c.answer_id == answer_id, q.c.reason == "low_rated")).first()
                    if value <= LOW_RATING and ans.question is not None and low_logged is None:
                        conn.execute(q.insert().values(created_at=now, reason="low_rated", question=ans.question,
                                                       answer_id=answer_id, vehicle=ans.vehicle))
                    elif value > LOW_RATING and low_logged is not None:
                        conn.execute(q.delete().where(q.c.id == low_logged.id))
                break
            except IntegrityError:
                if attempt:  # another replica inserted the same answer's rating first: update it
                    raise
        return {"answer_id": answer_id, "rating": value, "comment": comment}

    # ---- reads (the report) --------------------------------------------------------
    def counts(self, since: float) -> dict[str, Any]:
        a, f = schema.answers, schema.feedback
        with self.engine.connect() as conn:
            total = conn.execute(sa.select(sa.func.count()).select_from(a).where(a.c.created_at >= since)).scalar()
            refused = conn.execute(sa.select(sa.func.count()).select_from(a).where(
                a.c.created_at >= since, a.c.refused.is_(True))).scalar()
            rated, avg = conn.execute(sa.select(sa.func.count(), sa.func.avg(f.c.rating)).where(
                f.c.created_at >= since)).first()
        return {"answers": total or 0, "refused": refused or 0, "rated": rated or 0,
                "average_rating": None if avg is None or (isinstance(avg, float) and math.isnan(avg))
                else round(float(avg), 2)}

    def refused_questions(self, since: float) -> list[dict[str, Any]]:
        q = schema.questions
        with self.engine.connect() as conn:
            rows = conn.execute(sa.select(q.c.question, q.c.vehicle, q.c.created_at).where(
                q.c.reason == "refused", q.c.created_at >= since).order_by(q.c.created_at)).all()
        return [{"question": r.question, "vehicle": r.vehicle, "at": r.created_at} for r in rows]

    def low_rated(self, since: float, limit: int = 20) -> list[dict[str, Any]]:
        a, f = schema.answers, schema.feedback
        with self.engine.connect() as conn:
            rows = conn.execute(
                sa.select(f.c.answer_id, f.c.rating, f.c.comment, f.c.created_at, a.c.question, a.c.vehicle,
                          a.c.scenes)
                .join(a, a.c.answer_id == f.c.answer_id)
                .where(f.c.created_at >= since)
                .order_by(f.c.rating, f.c.created_at.desc())
                .limit(limit)).all()
        out = []
        for r in rows:
            try:
                scenes = json.loads(r.scenes) if r.scenes else []
            except ValueError:
                scenes = []
            out.append({"answer_id": r.answer_id, "rating": r.rating, "comment": r.comment,
                        "question": r.question, "vehicle": r.vehicle, "scenes": scenes, "at": r.created_at})
        return out


def open_store(url: str | Path, **kw) -> FeedbackStore:
    return FeedbackStore(url, **kw)
