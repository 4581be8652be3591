"""Group keys are numbered exactly as pandas.factorize numbers them (first
come, first numbered; missing keys -1), whatever holds them: a list, an
object array, pandas' text dtypes, Arrow's strings, on one thread or many,
and without pandas."""

import numpy as np
import pandas as pd
import pytest

from qor import _keys, _native
from pandas_dtypes import KEY_DTYPES, pa

# A category's keys are numbered as its categories are ordered.
TEXT_DTYPES = [p for p in KEY_DTYPES if p.id != "category"]

# Rows from which the keys are numbered in slices, on threads.
MANY_ROWS = 300_000


def spreading_keys(rows, seed):
    """Text keys whose new ones keep coming to the last row, in no order,
    with missing ones: every slice of rows meets keys of its own."""
    rng = np.random.default_rng(seed)
    numbers = (rng.random(rows) * (1 + np.arange(rows) // 50)).astype(np.int64)
    keys = np.array([f"k{n}" for n in numbers.tolist()], dtype=object)
    keys[rng.integers(0, rows, rows // 100)] = None
    return keys.tolist()


class Folded(str):
    """Text equal to any text of other case."""

    def __eq__(self, other):
        return self.lower() == str(other).lower()

    def __hash__(self):
        return hash(self.lower())


TEXT_CASES = {
    "empty and blank": ["", " ", "", "a", " ", "a "],
    "non-ASCII of every width": ["é", "e", "日本", "😀", "é", "e\u0301", "😀", "日本", "\u00ff", "ÿ"],
    "lengths around a word": ["abcdefg", "abcdefgh", "abcdefghi", "x" * 16, "x" * 17,
                              "x" * 16 + "y", "x" * 8 + "y" + "x" * 8, "x" * 17, "abcdefgh",
                              "x" * 40 + "a" + "x" * 40, "x" * 40 + "b" + "x" * 40],
    "unsorted": list("qwertyqwertyasdf"),
    "interleaved": [f"s{i % 7}" for i in range(50)],
    "grouped runs": [f"s{i // 7}" for i in range(50)],
    "one key": ["only"] * 20,
    "with missing ones": ["a", None, "b", None, None, "a"],
    "all missing": [None, None, None],
    "none at all": [],
    "many rows, keys to the end": spreading_keys(MANY_ROWS, 3),
}

OBJECT_CASES = {
    "mixed types": [1, "1", 1.0, None, True, "a", b"a", 2.5, "a"],
    "missing of every kind": ["a", None, np.nan, pd.NA, pd.NaT, "b", float("nan"),
                              np.float32("nan"), "a"],
    "one object for every row of a key": ["ab", "cd"] * 30,
    "equal keys as distinct objects": ["".join(["a", "b"]) for _ in range(30)] + ["ab"],
    # Text that is not str itself compares as its class says, not by its bytes.
    "a str subclass that ignores case": ["A", Folded("a"), "b", Folded("B"), Folded("b")],
}


# pandas.factorize reads text held as Python strings up to its first zero
# character, so that "a\x00" and "a" would be one key: every character counts.
WITH_ZEROS = ["\x00", "", "\x00\x00", "a\x00", "a", "\x00", None]
WITH_ZEROS_CODES = [0, 1, 2, 3, 4, 0, -1]


def factorized(keys):
    """pandas.factorize's numbers and keys, as a numpy array of keys."""
    codes, uniques = pd.factorize(keys, use_na_sentinel=True)
    return codes, np.asarray(uniques)


def first_rows(codes):
    return [codes.index(c) for c in range(max(codes) + 1)]


def assert_numbered_alike(got, expected):
    (codes, uniques), (want_codes, want_uniques) = got, expected
    np.testing.assert_array_equal(codes, want_codes)
    assert uniques.dtype == want_uniques.dtype
    assert [(type(k), k) for k in uniques.tolist()] == \
        [(type(k), k) for k in want_uniques.tolist()]


def as_object_array(keys):
    values = np.empty(len(keys), dtype=object)
    values[:] = keys
    return values


@pytest.mark.parametrize("threads", [1, 7])
@pytest.mark.parametrize("name", list(TEXT_CASES) + list(OBJECT_CASES))
def test_keys_in_lists_and_object_arrays_are_numbered_as_pandas_numbers_them(name, threads):
    keys = {**TEXT_CASES, **OBJECT_CASES}[name]
    for given in (keys, as_object_array(keys), pd.Series(keys, dtype=object)):
        expected = factorized(_keys._key_array(given) if isinstance(given, list) else given)
        assert_numbered_alike(_keys.codes(given, len(keys), threads), expected)


@pytest.mark.parametrize("threads", [1, 7])
@pytest.mark.parametrize("dtype", TEXT_DTYPES)
@pytest.mark.parametrize("name", list(TEXT_CASES))
def test_text_keys_of_every_pandas_dtype_are_numbered_as_pandas_numbers_them(name, dtype,
                                                                             threads):
    series = pd.Series(TEXT_CASES[name], dtype=object).astype(dtype)
    expected = factorized(series)
    assert_numbered_alike(_keys.codes(series, len(series), threads), expected)
    assert_numbered_alike(_keys.codes(pd.Index(series), len(series), threads), expected)


@pytest.mark.parametrize("dtype", TEXT_DTYPES)
def test_text_with_zero_characters_is_numbered_by_every_character(dtype):
    series = pd.Series(WITH_ZEROS, dtype=object).astype(dtype)
    codes, uniques = _keys.codes(series, len(series), 1)
    np.testing.assert_array_equal(codes, WITH_ZEROS_CODES)
    assert uniques.tolist() == [WITH_ZEROS[r] for r in first_rows(WITH_ZEROS_CODES)]
    for keys in (WITH_ZEROS, as_object_array(WITH_ZEROS)):
        np.testing.assert_array_equal(_keys.codes(keys, len(keys), 1)[0], WITH_ZEROS_CODES)
        np.testing.assert_array_equal(_keys._factorize_numpy(keys, 1)[0], WITH_ZEROS_CODES)


@pytest.mark.skipif(pa is None, reason="needs pyarrow")
@pytest.mark.parametrize("kind", ["string", "large_string", "binary", "large_binary"])
def test_arrow_text_in_sliced_chunks_is_read_from_each_chunks_own_rows(kind):
    """Chunks of a chunked array start part way into their buffers, some
    with nulls and some without a validity buffer."""
    kind = getattr(pa, kind)()
    pieces = [["z", "a", None, "b", "a"], ["b", "c", "a"], [], ["x", None, "z", "zé", "q"]]
    if pa.types.is_binary(kind) or pa.types.is_large_binary(kind):
        pieces = [[k.encode() if k is not None else None for k in p] for p in pieces]
    pad = ["pad", "pad"] if pa.types.is_string(kind) or pa.types.is_large_string(kind) else \
        [b"pad", b"pad"]
    chunks = [pa.array(pad + p, type=kind).slice(2) for p in pieces]
    keys = pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(chunks, type=kind)))
    many = pd.concat([keys] * (MANY_ROWS // len(keys)), ignore_index=True)
    for series in (keys, many):
        assert_numbered_alike(_keys.codes(series, len(series), 7), factorized(series))


try:
    import polars as pl
except ImportError:
    pl = None


def own_dictionaries(keys, chunks=3):
    """keys in chunks, each chunk dictionary-encoded with its own dictionary."""
    cut = [len(keys) * c // chunks for c in range(chunks + 1)]
    return pa.chunked_array([pa.array(keys[a:b], pa.string()).dictionary_encode()
                             for a, b in zip(cut, cut[1:])])


def polars_enum(keys):
    categories = sorted({k for k in keys if k is not None}, reverse=True)
    return pl.Series(keys, dtype=pl.Enum(categories))


# Keys as polars and pyarrow hold them, read through Arrow: text of every
# layout, dictionaries (by code), a binary type; (library, make).
ARROW_KEYS = {
    "polars String": ("polars", lambda k: pl.Series(k, dtype=pl.String)),
    "polars Categorical": ("polars", lambda k: pl.Series(k, dtype=pl.Categorical)),
    "polars Enum": ("polars", polars_enum),
    "polars Binary": ("polars", lambda k: pl.Series(k, dtype=pl.String).cast(pl.Binary)),
    "pyarrow string": ("pyarrow", lambda k: pa.array(k, pa.string())),
    "pyarrow large_string, sliced": ("pyarrow", lambda k: pa.array(["pad"] + k, pa.large_string())[1:]),
    "pyarrow string_view": ("pyarrow", lambda k: pa.array(k, pa.string_view())),
    "pyarrow binary": ("pyarrow", lambda k: pa.array(k, pa.string()).cast(pa.binary())),
    "pyarrow dictionary, int16 codes": ("pyarrow", lambda k: pa.array(k, pa.string()).cast(
        pa.dictionary(pa.int16(), pa.string()))),
    "pyarrow chunks of their own dictionaries": ("pyarrow", own_dictionaries),
}


@pytest.mark.parametrize("threads", [1, 7])
@pytest.mark.parametrize("kind", list(ARROW_KEYS))
@pytest.mark.parametrize("name", list(TEXT_CASES))
def test_polars_and_pyarrow_keys_are_numbered_as_pandas_numbers_their_values(name, kind,
                                                                            threads):
    library, make = ARROW_KEYS[kind]
    if {"polars": pl, "pyarrow": pa}[library] is None:
        pytest.skip(f"needs {library}")
    keys = TEXT_CASES[name]
    binary = "Binary" in kind or "binary" in kind
    values = [k.encode() if binary and k is not None else k for k in keys]
    expected = factorized(as_object_array(values))
    assert _native._number_keys(make(keys), (), threads) is not None  # read as Arrow holds them
    assert_numbered_alike(_keys.codes(make(keys), len(keys), threads), expected)


NUMBERS = [3, 1, None, 3, 200, -7, 1, 200]


# Arrow keys that are not text, and whether they are read in C++ (integers,
# by their bytes) or as numpy holds them (floats: -0.0 equals 0.0).
NUMBER_KEYS = {
    "polars Int64": (lambda: pl.Series(NUMBERS, dtype=pl.Int64), True),
    "polars UInt8": (lambda: pl.Series([k if k is None or k >= 0 else 9 for k in NUMBERS],
                                       dtype=pl.UInt8), True),
    "pyarrow int16": (lambda: pa.array(NUMBERS, pa.int16()), True),
    "pyarrow dictionary of int64": (lambda: pa.array(NUMBERS).dictionary_encode(), True),
    "pyarrow float64 with -0.0": (lambda: pa.array([0.0, -0.0, None, 1.5, 0.0]), False),
}


@pytest.mark.skipif(pa is None or pl is None, reason="needs pyarrow and polars")
@pytest.mark.parametrize("kind", list(NUMBER_KEYS))
def test_arrow_number_keys_are_numbered_as_pandas_numbers_their_values(kind):
    make, in_cpp = NUMBER_KEYS[kind]
    keys = make()
    values = keys.to_numpy() if isinstance(keys, pl.Series) else \
        keys.to_numpy(zero_copy_only=False)
    want_codes, want_uniques = factorized(values)
    assert (_native._number_keys(keys, (), 1) is not None) == in_cpp
    for threads in (1, 7):
        codes, uniques = _keys.codes(keys, len(keys), threads)
        np.testing.assert_array_equal(codes, want_codes)
        assert uniques.tolist() == want_uniques.tolist()


@pytest.mark.parametrize("threads", [1, 7])
@pytest.mark.parametrize("name", list(TEXT_CASES) + ["mixed types", "equal keys as distinct "
                                                     "objects"])
def test_keys_are_numbered_alike_without_pandas(name, threads):
    """numpy's own numbering (a process without pandas) gives pandas'."""
    keys = {**TEXT_CASES, **OBJECT_CASES}[name]
    expected = factorized(_keys._key_array(keys))
    assert_numbered_alike(_keys._factorize_numpy(keys, threads), expected)


def many_rows_laid_out(layout, keys=100):
    """MANY_ROWS codes bar by bar or key by key, broken (if at all) far into
    the rows, where another thread looks."""
    bars = MANY_ROWS // keys
    by_bar = layout.startswith("bar by bar")
    codes = np.tile(np.arange(keys), bars) if by_bar else np.repeat(np.arange(keys), bars)
    late = MANY_ROWS - 3 * keys - 1
    if layout.endswith("a late row missing"):
        codes[late] = -1
    elif layout.endswith("a late row another key"):
        codes[late] = (codes[late] + 1) % keys
    return codes


@pytest.mark.parametrize("layout,expected", [
    ("bar by bar", (0, MANY_ROWS // 100, True)),
    ("key by key", (0, MANY_ROWS // 100, False)),
    ("bar by bar, a late row missing", (1, None, False)),
    ("key by key, a late row another key", (0, None, False)),
])
def test_a_layout_is_found_over_slices_of_rows_of_every_code_width(layout, expected):
    codes = many_rows_laid_out(layout)
    for dtype in (np.int8, np.int16, np.int32, np.int64):
        for threads in (1, 7):
            assert tuple(_keys.layout(codes.astype(dtype), 100, threads)) == expected
