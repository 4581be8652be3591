"""The pandas dtypes text keys and prices come in, each a pytest parameter
that is skipped where the stack lacks it (pyarrow, pandas 3's str dtype)."""

import types

import numpy as np
import pandas as pd
import pytest

try:
    import pyarrow as pa
except ImportError:
    pa = None


def _str_dtype():
    """pandas 3's default for text: NaN for missing (pandas 2.3 has it too)."""
    try:
        return pd.StringDtype(na_value=np.nan)
    except TypeError:
        return None


def _arrow(make):
    return (lambda: make()) if pa is not None else None


def _params(dtypes, needs):
    out = []
    for name, make in dtypes.items():
        dtype = make() if isinstance(make, types.FunctionType) else make
        reason = needs.get(name, "pyarrow")
        out.append(pytest.param(dtype, id=name, marks=pytest.mark.skipif(
            dtype is None, reason=f"needs {reason}")))
    return out


KEY_DTYPES = _params({
    "object": object,
    "category": "category",
    "string": "string",
    "str": _str_dtype,
    "string[pyarrow]": _arrow(lambda: pd.StringDtype("pyarrow")),
    "ArrowDtype string": _arrow(lambda: pd.ArrowDtype(pa.string())),
    "ArrowDtype large_string": _arrow(lambda: pd.ArrowDtype(pa.large_string())),
    "ArrowDtype dictionary": _arrow(lambda: pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))),
}, {"str": "pandas 2.3 or later"})

PRICE_DTYPES = _params({
    "float64": np.float64,
    "Float64": "Float64",
    "Float32": "Float32",
    "Int64": "Int64",
    "double[pyarrow]": _arrow(lambda: pd.ArrowDtype(pa.float64())),
    "ArrowDtype float32": _arrow(lambda: pd.ArrowDtype(pa.float32())),
    "ArrowDtype int64": _arrow(lambda: pd.ArrowDtype(pa.int64())),
}, {})


def keys_and_prices(rows, seed):
    """Text keys with missing ones (None) and whole-number prices with
    missing ones (NaN), which every dtype above holds exactly."""
    rng = np.random.default_rng(seed)
    keys = np.array(["AAPL", "MSFT", "NA", "ZZ"], dtype=object)[rng.integers(0, 4, rows)]
    keys[[5, rows // 2]] = None
    prices = 1000.0 + np.cumsum(rng.integers(-3, 4, rows)).astype(np.float64)
    prices[[9, rows // 3, rows - 4]] = np.nan
    return keys, prices


def as_dtype(values, dtype):
    """values (object keys with None, floats with NaN) as a Series of dtype,
    missing values as the dtype's own missing value."""
    if values.dtype == object:
        return pd.Series(values, dtype=object).astype(dtype)
    missing = np.isnan(values)
    masked = pd.arrays.FloatingArray(np.where(missing, 0.0, values), missing)
    return pd.Series(masked).astype(dtype)


def beside(params, other, first=True):
    """The parameters as pairs with a fixed other value (first or second)."""
    return [pytest.param(*((p.values[0], other) if first else (other, p.values[0])),
                         id=p.id, marks=p.marks) for p in params]
