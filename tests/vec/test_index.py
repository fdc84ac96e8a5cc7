"""The exact vector index: search results bit for bit against a numpy
emulation of its float32 arithmetic, labels, deletion, growth, argument
rules and the interpreter lock."""
import inspect
import random
import sys
import threading
import time

import numpy as np
import pytest

from .emulation import F32, np_normalize, np_search
from oxa_mcp_native import vec
from oxa_mcp_native.vec import ExactIndex

PARALLEL_SCAN_MIN = 32768


# ------------------------------------------------------------ the model

class Model:
    """What the index should hold: slots in first-added order."""

    def __init__(self, dim, max_elements):
        self.dim = dim
        self.max_elements = max_elements
        self.vectors = np.zeros((0, dim), dtype=F32)
        self.labels = []
        self.deleted = []
        self.slot = {}

    def add(self, rows, labels):
        normed = np_normalize(rows) if len(labels) else np.zeros((0, self.dim), F32)
        new_rows = []
        for row, label in zip(normed, labels):
            if label in self.slot:
                s = self.slot[label]
                if s < len(self.vectors):
                    self.vectors[s] = row
                else:
                    new_rows[s - len(self.vectors)] = row
                self.deleted[s] = False
                continue
            count = len(self.labels)
            if count >= self.max_elements:
                self.max_elements = 1 << count.bit_length()
            self.slot[label] = count
            self.labels.append(label)
            self.deleted.append(False)
            new_rows.append(row)
        if new_rows:
            self.vectors = np.concatenate([self.vectors, np.array(new_rows, dtype=F32)])

    def search(self, q, k):
        return np_search(self.vectors, ~np.array(self.deleted, dtype=bool), self.labels, q, k)


def assert_same_result(got, want):
    labels, dists = got
    assert labels.dtype == np.int64 and dists.dtype == np.float32
    assert labels.shape == dists.shape == (1, len(want[0]))
    np.testing.assert_array_equal(labels[0], want[0])
    # Bit for bit, NaN included.
    np.testing.assert_array_equal(dists[0].view(np.uint32), want[1].view(np.uint32))


def assert_same_contents(ix, model):
    assert ix.get_current_count() == len(model.labels)
    assert ix.get_max_elements() == model.max_elements
    assert ix.get_ids_list() == model.labels
    if model.labels:
        got = np.array(ix.get_items(model.labels), dtype=F32).reshape(-1, model.dim)
        np.testing.assert_array_equal(got.view(np.uint32), model.vectors.view(np.uint32))


# ------------------------------------------------------ model-based search

@pytest.mark.parametrize("n_slots,dim,seed", [(300, 7, 1), (2000, 33, 2), (PARALLEL_SCAN_MIN + 3000, 12, 3)])
def test_random_operations_match_the_numpy_emulation(n_slots, dim, seed):
    """Batches with overwrites, revivals, duplicates in one batch and duplicate
    vectors (ties), deletions and restores, queries with k below and above the
    live count; the last size runs the parallel scan."""
    rng = np.random.default_rng(seed)
    pyrng = random.Random(seed)
    ix = ExactIndex(dim, 10)
    model = Model(dim, 10)
    pool = rng.standard_normal((64, dim)).astype(F32)  # repeated rows make exact ties
    next_label = -50
    while len(model.labels) < n_slots:
        m = pyrng.choice([1, 5, 64, max(1, n_slots // 6)])
        rows = rng.standard_normal((m, dim)).astype(F32)
        dup = rng.random(m) < 0.2
        rows[dup] = pool[rng.integers(0, len(pool), dup.sum())]
        rows[rng.random(m) < 0.01] = 0  # zero vectors
        labels = []
        for _ in range(m):
            if model.labels and pyrng.random() < 0.15:
                labels.append(pyrng.choice(model.labels))  # overwrite / revive
            else:
                labels.append(next_label)
                next_label += pyrng.choice([1, 1, 1, 7])
        if m > 2:
            labels[-1] = labels[0]  # the same label twice in one batch
        ix.add_items(rows, labels)
        model.add(rows, labels)
        for label in pyrng.sample(model.labels, min(len(model.labels), max(1, m // 4))):
            s = model.slot[label]
            if model.deleted[s]:
                if pyrng.random() < 0.3:
                    ix.unmark_deleted(label)
                    model.deleted[s] = False
            else:
                ix.mark_deleted(label)
                model.deleted[s] = True
        if pyrng.random() < 0.3 or len(model.labels) >= n_slots:
            live = model.deleted.count(False)
            for k in (1, 10, live, live + 3):
                q = rng.standard_normal(dim).astype(F32) if pyrng.random() < 0.7 else pool[pyrng.randrange(64)]
                assert_same_result(ix.knn_query(q, k), model.search(q, k))
    assert_same_contents(ix, model)
    if n_slots >= PARALLEL_SCAN_MIN:
        assert ix.get_current_count() >= PARALLEL_SCAN_MIN


def test_parallel_scan_keeps_ties_in_first_added_order():
    """Every stored vector equal: all distances tie across the 8192-slot
    ranges, and the answer is the first k live slots in slot order."""
    n = PARALLEL_SCAN_MIN + 100
    ix = ExactIndex(4, n)
    labels = np.arange(n, dtype=np.int64)[::-1].copy()
    ix.add_items(np.tile(np.array([1, 2, 3, 4], F32), (n, 1)), labels)
    for label in labels[:8200:3]:
        ix.mark_deleted(int(label))
    live = [label for i, label in enumerate(labels) if not (i < 8200 and i % 3 == 0)]
    got_labels, got_d = ix.knn_query(np.array([4, 3, 2, 1], F32), 20000)
    assert got_labels[0].tolist() == live[:20000]
    assert len(set(got_d[0].tolist())) == 1


def test_non_finite_vectors():
    inf, nan = np.inf, np.nan
    ix = ExactIndex(3, 8)
    rows = np.array([[1, 0, 0], [inf, 1, 0], [nan, 1, 1], [0, 0, 0], [1e-30, 0, 0], [3e38, 3e38, -1]], F32)
    ix.add_items(rows, [0, 1, 2, 3, 4, 5])
    stored = ix.get_items([1, 2, 3, 4, 5])
    assert np.isnan(stored[0][0]) and stored[0][1:] == [0.0, 0.0]  # infinite -> NaN, finite -> 0
    assert stored[1:3] == [[0.0, 0.0, 0.0]] * 2  # NaN anywhere, or zero
    assert stored[3] == [0.0, 0.0, 0.0]  # squares underflow
    assert stored[4] == [0.0, 0.0, 0.0] and np.signbit(stored[4][2])  # squares overflow: finite -> signed 0
    # NaN distances come after every number, in slot order.
    model = Model(3, 8)
    model.add(rows, [0, 1, 2, 3, 4, 5])
    assert_same_result(ix.knn_query(np.array([1, 0.5, 0], F32), 6), model.search(np.array([1, 0.5, 0], F32), 6))
    labels, dists = ix.knn_query(np.array([1, 0.5, 0], F32), 6)
    assert labels[0].tolist() == [0, 2, 3, 4, 5, 1]
    # A zero or NaN query is at distance exactly 1 from every finite vector.
    for q in ([0, 0, 0], [nan, 1, 1]):
        labels, dists = ix.knn_query(np.array(q, F32), 3)
        assert labels[0].tolist() == [0, 2, 3] and dists[0].tolist() == [1.0, 1.0, 1.0]


# --------------------------------------------------- labels and capacity

def test_overwrite_revives_in_place_and_growth_rule():
    ix = ExactIndex(2, 10)
    ix.add_items(np.ones((11, 2), F32), list(range(11)))
    assert ix.get_max_elements() == 16  # smallest power of two above 10
    ix.mark_deleted(3)
    ix.add_items(np.array([3, 4], F32), [3])
    assert (ix.get_current_count(), ix.get_max_elements()) == (11, 16)
    assert ix.get_ids_list() == list(range(11))
    assert ix.get_items([3]) == [[np.float32(0.6), np.float32(0.8)]]
    ix.mark_deleted(3)  # it was live again
    ix.add_items(np.ones((5, 2), F32), list(range(11, 16)))
    assert ix.get_max_elements() == 16
    ix.add_items(np.ones((1, 2), F32), [16])
    assert ix.get_max_elements() == 32

    ix0 = ExactIndex(2, 0)
    ix0.add_items(np.ones(2, F32), [-7])
    assert ix0.get_max_elements() == 1

    ix0.resize_index(ix0.get_current_count())
    assert ix0.get_max_elements() == 1
    with pytest.raises(ValueError, match=r"^cannot shrink below element count 1$"):
        ix0.resize_index(0)
    ix0.resize_index(1000)
    assert ix0.get_max_elements() == 1000
    assert ix0.get_items([-7]) == [[np.float32(2 ** -0.5)] * 2]


def test_deleted_labels_are_counted_listed_and_fetched_but_not_found():
    ix = ExactIndex(2, 4)
    ix.add_items(np.array([[1, 0], [0, 1], [1, 1]], F32), [5, 6, 7])
    ix.mark_deleted(6)
    labels, _ = ix.knn_query(np.array([0, 1], F32), 10)
    assert labels[0].tolist() == [7, 5]
    assert ix.get_current_count() == 3 and ix.get_ids_list() == [5, 6, 7]
    assert ix.get_items([6, 6]) == [[0.0, 1.0], [0.0, 1.0]]
    for label in (5, 7):
        ix.mark_deleted(label)
    assert [a.shape for a in ix.knn_query(np.array([0, 1], F32), 3)] == [(1, 0), (1, 0)]
    ix.unmark_deleted(6)
    assert ix.knn_query(np.array([0, 1], F32), 3)[0].tolist() == [[6]]


@pytest.mark.parametrize("call,exc,message", [
    (lambda ix: ix.mark_deleted(1), RuntimeError, "label 1 is already deleted"),
    (lambda ix: ix.unmark_deleted(2), RuntimeError, "label 2 is not deleted"),
    (lambda ix: ix.mark_deleted(99), RuntimeError, "label 99 not in index"),
    (lambda ix: ix.unmark_deleted(-99), RuntimeError, "label -99 not in index"),
    (lambda ix: ix.get_items([2, 98, 97]), RuntimeError, "label 98 not in index"),
    (lambda ix: ix.resize_index(1), ValueError, "cannot shrink below element count 2"),
    (lambda ix: ix.add_items(np.zeros((2, 2, 2), F32), [1]), ValueError, "expected 1-D or 2-D vector array, got 3-D"),
    (lambda ix: ix.add_items(np.zeros((), F32), [1]), ValueError, "expected 1-D or 2-D vector array, got 0-D"),
    (lambda ix: ix.add_items(np.zeros(3, F32), [1]), ValueError, "vector length 3 != index dim 2"),
    (lambda ix: ix.add_items(np.zeros((0, 3), F32), []), ValueError, "vector length 3 != index dim 2"),
    (lambda ix: ix.add_items(np.zeros((2, 2), F32), [1]), ValueError, "2 vectors for 1 labels"),
    (lambda ix: ix.add_items(np.zeros(2, F32), []), ValueError, "1 vectors for 0 labels"),
    (lambda ix: ix.knn_query(np.zeros((2, 2), F32), 1), ValueError, "knn_query expects exactly one query vector"),
    (lambda ix: ix.knn_query(np.zeros((0, 2), F32), 1), ValueError, "knn_query expects exactly one query vector"),
    (lambda ix: ix.knn_query(np.zeros((0, 3), F32), 1), ValueError, "vector length 3 != index dim 2"),
    (lambda ix: ix.knn_query(np.zeros(5, F32), 1), ValueError, "vector length 5 != index dim 2"),
    (lambda ix: ix.knn_query(np.zeros((1, 1, 2), F32), 1), ValueError, "expected 1-D or 2-D vector array, got 3-D"),
    # Conversion comes first, in parameter order.
    (lambda ix: ix.add_items(np.zeros((2, 2, 2), F32), "ab"), TypeError,
     "argument 'labels': Can't extract `str` to `Vec`"),
    (lambda ix: ix.add_items(np.zeros(2), [1]), TypeError, "argument 'vecs': type mismatch:\n from=float64, to=float32"),
    (lambda ix: ix.add_items([0.0, 1.0], [1]), TypeError, "argument 'vecs': "),
    (lambda ix: ix.add_items(np.zeros(2, F32), 5), TypeError, "argument 'labels': "),
    (lambda ix: ix.add_items(np.zeros(2, F32), [1.5]), TypeError, "argument 'labels': "),
    (lambda ix: ix.add_items(np.zeros(2, F32), np.array([1.0])), TypeError, "argument 'labels': "),
    (lambda ix: ix.knn_query(np.zeros(2, np.float16), 1), TypeError, "argument 'vec': "),
    (lambda ix: ix.knn_query(np.zeros(2, ">f4"), 1), TypeError, "argument 'vec': type mismatch"),
    (lambda ix: ix.add_items(np.zeros(2, object), [1]), TypeError, "argument 'vecs': type mismatch"),
    (lambda ix: ix.knn_query(np.zeros(2, F32), 1.0), TypeError, "argument 'k': "),
    (lambda ix: ix.knn_query(np.zeros(2, F32), -1), OverflowError, None),
    (lambda ix: ix.add_items(np.zeros(2, F32), [2 ** 63]), OverflowError, None),
    (lambda ix: ix.add_items(np.zeros(2, F32), np.array([2 ** 63], np.uint64)), OverflowError, None),
    (lambda ix: ix.mark_deleted("1"), TypeError, "argument 'label': "),
    (lambda ix: ix.resize_index(-1), OverflowError, None),
    (lambda ix: ix.get_items("12"), TypeError, "argument 'labels': "),
    (lambda ix: ix.save_index(b"x"), TypeError, "argument 'path': "),
    (lambda ix: ExactIndex.load(None, 1), TypeError, "argument 'path': "),
    (lambda ix: ExactIndex(-1, 1), OverflowError, None),
    (lambda ix: ExactIndex(2, "1"), TypeError, "argument 'max_elements': "),
    (lambda ix: ix.get_current_count(1), TypeError, None),
    (lambda ix: ix.knn_query(np.zeros(2, F32)), TypeError, "missing 1 required positional argument: 'k'"),
    (lambda ix: ix.knn_query(vec=np.zeros(2, F32), k=1, j=2), TypeError, "unexpected keyword argument 'j'"),
])
def test_errors(call, exc, message):
    ix = ExactIndex(2, 4)
    ix.add_items(np.array([[1, 0], [0, 1]], F32), [1, 2])
    ix.mark_deleted(1)
    with pytest.raises(exc) as info:
        call(ix)
    assert type(info.value) is exc
    if message is not None:
        text = str(info.value)
        assert text == message if not message.endswith(": ") and exc is not TypeError else message in text
    # A failed call changes nothing.
    assert ix.get_ids_list() == [1, 2] and ix.get_items([1, 2]) == [[1.0, 0.0], [0.0, 1.0]]
    assert ix.knn_query(np.array([1, 0], F32), 5)[0].tolist() == [[2]]


def test_array_layouts_and_label_sequences():
    rng = np.random.default_rng(4)
    base = rng.standard_normal((6, 5)).astype(F32)
    layouts = [base, np.asfortranarray(base), np.repeat(base, 2, axis=1)[:, ::2],
               np.ascontiguousarray(base[:, ::-1])[:, ::-1], np.ascontiguousarray(base[::-1])[::-1]]
    labels = [1, 2, 3, 4, 5, -6]
    label_forms = [labels, tuple(labels), np.array(labels), np.array(labels[::-1], np.int32)[::-1],
                   np.array(labels, np.int16)]
    for arr, form in zip(layouts, label_forms):
        ix = ExactIndex(5, 0)
        ix.add_items(arr, form)
        assert ix.get_ids_list() == labels
        got = np.array(ix.get_items(labels), F32)
        np.testing.assert_array_equal(got.view(np.uint32), np_normalize(base).view(np.uint32))
    ix = ExactIndex(5, 0)
    ix.add_items(np.zeros((0, 5), F32), [])
    assert ix.get_current_count() == 0
    assert ix.add_items(base, labels) is None
    col = np.asfortranarray(base)[2:3]  # one strided row
    want_labels, want_d = ix.knn_query(np.ascontiguousarray(col[0]), 3)
    assert_same_result(ix.knn_query(col, 3), (want_labels[0], want_d[0]))
    assert ix.knn_query(col, 1)[0].tolist() == [[3]]


def test_empty_index_and_dimension_zero():
    ix = ExactIndex(3, 5)
    for k in (0, 1, 2 ** 64 - 1):
        labels, dists = ix.knn_query(np.ones(3, F32), k)
        assert labels.shape == dists.shape == (1, 0)
    ix.add_items(np.ones((2, 3), F32), [1, 2])
    assert ix.knn_query(np.ones((1, 3), F32), 0)[0].shape == (1, 0)
    assert ix.knn_query(np.ones(3, F32), 2 ** 64 - 1)[0].tolist() == [[1, 2]]

    z = ExactIndex(0, 0)
    z.add_items(np.zeros((3, 0), F32), [7, 8, 9])
    labels, dists = z.knn_query(np.zeros(0, F32), 2)
    assert labels.tolist() == [[7, 8]] and dists.tolist() == [[1.0, 1.0]]
    assert z.get_items([8]) == [[]]


def test_class_surface():
    assert vec.__all__ == ["ExactIndex"]
    assert ExactIndex.__doc__ == "Exact cosine index with the ANN-shaped surface the storage layer calls."
    assert ExactIndex.__text_signature__ == "(dim, max_elements)"
    assert str(inspect.signature(ExactIndex.load)) == "(path, max_elements)"
    names = [n for n, v in vars(ExactIndex).items() if not n.startswith("__")]
    assert names == ["load", "add_items", "knn_query", "mark_deleted", "unmark_deleted", "get_current_count",
                     "get_ids_list", "get_items", "get_max_elements", "resize_index", "save_index"]
    assert ExactIndex.mark_deleted.__text_signature__ == "($self, label)"
    assert ExactIndex.mark_deleted.__doc__ == (
        "Raises on a missing label AND on a label that is already deleted \u2014\n"
        "callers distinguish \"freshly hidden\" from \"was already hidden\" by\n"
        "catching RuntimeError, so the double-delete raise is load-bearing.")
    assert ExactIndex.unmark_deleted.__doc__.endswith("treats that raise as \"nothing to restore\".")
    assert ExactIndex.get_current_count.__doc__.startswith("Count of occupied slots, INCLUDING mark_deleted ones")
    assert ExactIndex.get_items.__doc__.endswith("callers use that raise as the \"standby lacks labels\" signal.")
    assert ExactIndex(dim=3, max_elements=1).get_max_elements() == 1
    with pytest.raises(MemoryError, match=r"^cannot reserve room for 1048576 vectors of dimension 4611686018427387904$"):
        ExactIndex(2 ** 62, 2 ** 20)


# --------------------------------------------------- the interpreter lock

def progress_during(fn, times):
    """How far another Python thread got while `fn` ran `times` times."""
    count = 0
    stop = threading.Event()

    def spin():
        nonlocal count
        while not stop.is_set():
            count += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    # The main thread then gives the lock up only by itself, so the other
    # thread advances only while a call runs without it. Several calls give
    # a busy machine time to schedule that thread at all.
    sys.setswitchinterval(5.0)
    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)
        before = count
        for _ in range(times):
            fn()
        return count - before
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)


def test_long_operations_release_the_interpreter_lock(tmp_path):
    ix = ExactIndex(4096, 0)
    rows = np.random.default_rng(5).standard_normal((8000, 4096)).astype(F32)
    assert progress_during(lambda: ix.add_items(rows, np.arange(8000)), 3) > 0
    q = rows[17]
    assert progress_during(lambda: ix.knn_query(q, 5), 20) > 0
    assert progress_during(lambda: ix.save_index(str(tmp_path / "x.idx")), 2) > 0
    # And the search itself is still right while the lock was away.
    assert ix.knn_query(q, 1)[0].tolist() == [[17]]


def test_threads_sharing_one_index():
    """Writers with disjoint labels, searchers and deleters on one index at
    once: nothing is lost and every answer is a valid one."""
    dim, per_thread, writers = 16, 3000, 4
    ix = ExactIndex(dim, 0)
    rng = np.random.default_rng(9)
    data = rng.standard_normal((writers, per_thread, dim)).astype(F32)
    errors = []

    def write(w):
        try:
            for start in range(0, per_thread, 250):
                labels = np.arange(start, start + 250) + w * per_thread
                ix.add_items(data[w, start:start + 250], labels)
                ix.mark_deleted(int(labels[0]))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def search():
        try:
            for i in range(200):
                labels, dists = ix.knn_query(data[i % writers, i], 5)
                assert labels.shape == dists.shape and labels.shape[1] <= 5
                assert (np.diff(dists[0]) >= 0).all()
                assert ((labels >= 0) & (labels < writers * per_thread)).all()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    threads += [threading.Thread(target=search) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert ix.get_current_count() == writers * per_thread
    assert sorted(ix.get_ids_list()) == list(range(writers * per_thread))
    labels, _ = ix.knn_query(data[0, 0], writers * per_thread)
    assert sorted(labels[0].tolist()) == [i for i in range(writers * per_thread) if i % 250]
    got = np.array(ix.get_items(list(range(0, writers * per_thread, 7))), F32)
    np.testing.assert_array_equal(got, np_normalize(data.reshape(-1, dim)[::7]))


def test_a_label_whose_conversion_empties_the_list_does_not_crash():
    labels = []

    class Shrinking:
        def __index__(self):
            labels.clear()  # frees the other items while they are being read
            return 7

    labels.extend([Shrinking(), 8, 9])
    ix = ExactIndex(2, 0)
    with pytest.raises(ValueError):
        ix.add_items(np.ones((3, 2), F32), labels)  # one label read for three vectors
    assert ix.get_current_count() == 0
