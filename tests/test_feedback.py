"""The feedback store on SQLite (always) and PostgreSQL (when
CORVANE_TEST_POSTGRES_URL names a server; `source .ci/postgres` sets one up)."""
from __future__ import annotations

import os
import threading

import pytest

sa = pytest.importorskip("sqlalchemy")

from corvane.feedback import FeedbackError, FeedbackStore, new_answer_id, normalize_url, parse_rating  # noqa: E402
from corvane.feedback import schema  # noqa: E402

PG_URL = os.environ.get("CORVANE_TEST_POSTGRES_URL")


def _drop_all(url):
    engine = sa.create_engine(normalize_url(url))
    with engine.begin() as conn:
        schema.metadata.drop_all(conn)
    engine.dispose()


@pytest.fixture(params=["sqlite", "postgresql"])
def db_url(request, tmp_path):
    if request.param == "sqlite":
        yield str(tmp_path / "feedback.db")
        return
    if not PG_URL:
        pytest.skip("PostgreSQL: CORVANE_TEST_POSTGRES_URL is not set (source .ci/postgres to start a server)")
    try:
        _drop_all(PG_URL)
    except Exception as exc:  # noqa: BLE001
        pytest.skip(f"PostgreSQL at CORVANE_TEST_POSTGRES_URL is not reachable: {exc}")
    yield PG_URL
    _drop_all(PG_URL)


SCENES = [{"scene_id": "c_scene_1", "manual_id": "c", "title": "直流快充", "score": 27}]


def test_answers_ratings_and_the_question_log(db_url):
    with FeedbackStore(db_url, log_questions=True) as store:
        refused = store.record_answer("违章记录怎么查", refused=True, vehicle="Aster E5", now=100)
        ok = store.record_answer("快充多久", refused=False, scenes=SCENES, now=110)
        other = store.record_answer("胎压多少", refused=False, now=120)
        assert store.record_feedback(ok, "down", "没说充到80%要多久", now=130)["rating"] == 1
        store.record_feedback(other, 4, now=140)
        store.record_feedback(other, 2, now=141)  # the later rating replaces the first
        assert store.counts(0) == {"answers": 3, "refused": 1, "rated": 2, "average_rating": 1.5}
        assert store.counts(115)["answers"] == 1
        assert [r["question"] for r in store.refused_questions(0)] == ["违章记录怎么查"]
        assert store.refused_questions(101) == []
        low = store.low_rated(0)
        assert [(a["answer_id"], a["rating"]) for a in low] == [(ok, 1), (other, 2)]
        assert low[0]["comment"] == "没说充到80%要多久" and low[0]["scenes"] == [
            {"scene_id": "c_scene_1", "manual_id": "c", "title": "直流快充"}]
        with store.engine.connect() as conn:
            reasons = conn.execute(sa.select(schema.questions.c.reason, schema.questions.c.answer_id)).all()
        assert sorted(reasons) == sorted([("refused", refused), ("low_rated", ok), ("low_rated", other)])
        store.record_feedback(other, "up")  # no longer low-rated: out of the log
        with store.engine.connect() as conn:
            n = conn.execute(sa.select(sa.func.count()).select_from(schema.questions)).scalar()
        assert n == 2


def test_questions_are_kept_only_when_logging_is_on(db_url):
    with FeedbackStore(db_url) as store:
        aid = store.record_answer("违章记录怎么查", refused=True)
        store.record_feedback(aid, 1)
        with store.engine.connect() as conn:
            assert conn.execute(sa.select(schema.answers.c.question)).scalar() is None
            assert conn.execute(sa.select(sa.func.count()).select_from(schema.questions)).scalar() == 0


def test_bad_feedback_is_refused_and_changes_nothing(db_url):
    with FeedbackStore(db_url) as store:
        aid = store.record_answer("q", refused=False)
        store.record_feedback(aid, 5, "好")
        cases = [
            ((new_answer_id(), 3), "answer_id", 404),
            (("../../etc", 3), "answer_id", 422),
            ((None, 3), "answer_id", 422),
            ((aid, 0), "rating", 422),
            ((aid, 6), "rating", 422),
            ((aid, True), "rating", 422),
            ((aid, "meh"), "rating", 422),
            ((aid, 3, 7), "comment", 422),
            ((aid, 3, "x" * 2001), "comment", 422),
        ]
        for args, field, status in cases:
            with pytest.raises(FeedbackError) as info:
                store.record_feedback(*args)
            assert (info.value.field, info.value.status) == (field, status), args
            assert str(info.value).startswith(field + ":")
        assert [(a["rating"], a["comment"]) for a in store.low_rated(0)] == [(5, "好")]
        for kw, field in [({"answer_id": "not-an-id"}, "answer_id"), ({"vehicle": "x" * 201}, "vehicle")]:
            with pytest.raises(FeedbackError, match=f"^{field}:"):
                store.record_answer("q", refused=False, **kw)
        assert store.counts(0)["answers"] == 1


def test_schema_version_and_migrations(db_url):
    FeedbackStore(db_url).close()
    with FeedbackStore(db_url) as store:  # reopening migrates nothing and keeps the rows
        assert store.version == schema.LATEST
        with store.engine.begin() as conn:
            assert conn.execute(sa.select(schema.schema_version.c.version)).all() == [(schema.LATEST,)]
            conn.execute(schema.schema_version.update().values(version=schema.LATEST + 1))
    with pytest.raises(FeedbackError, match=r"has schema version 2, newer than this corvane knows \(1\)"):
        FeedbackStore(db_url)


def test_sqlite_wal_and_one_writer_across_threads(tmp_path):
    path = tmp_path / "feedback.db"
    store = FeedbackStore(path)
    with store.engine.connect() as conn:
        assert conn.exec_driver_sql("PRAGMA journal_mode").scalar() == "wal"
    errors = []

    def work():
        try:
            for _ in range(25):
                store.record_feedback(store.record_answer("q", refused=False), 3)
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and store.counts(0)["rated"] == 100
    store.close()


def test_urls_and_ratings(tmp_path):
    assert normalize_url("data/feedback.db").startswith("sqlite:////")
    assert normalize_url("postgres://u:p@h/db") == "postgresql+psycopg://u:p@h/db"
    assert normalize_url("postgresql://u@h/db") == "postgresql+psycopg://u@h/db"
    assert normalize_url("sqlite:///x.db") == "sqlite:///x.db"
    with pytest.raises(FeedbackError, match="mysql:// is not supported"):
        normalize_url("mysql://h/db")
    with pytest.raises(FeedbackError, match="no such folder"):
        FeedbackStore(tmp_path / "missing" / "feedback.db")
    assert [parse_rating(r) for r in ("up", "DOWN", "👍", 3)] == [5, 1, 5, 3]


def test_unreachable_postgres_is_a_clear_error():
    with pytest.raises(FeedbackError) as info:
        FeedbackStore("postgresql://nobody:secret@127.0.0.1:1/none")
    assert info.value.field == "database" and "secret" not in str(info.value)
