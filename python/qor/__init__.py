"""QOR technical-analysis values for numpy and pandas.

Array functions run whole series through the library's exports in C++:
    qor.vexa(prices, length=14, phase=0, raw=False)  adaptive moving average
    qor.rsi(prices, length=14, raw=False)            smoothed relative strength index
prices is one series (1-D array-like, pandas Series), many series (a 2-D
array: each column a series, or each row with axis=1; a DataFrame: each
column), or a long array split into series by group keys (by=). Many series
run on threads (threads=).
Streaming objects take one bar at a time, or an array at a time with
update_many: qor.Vexa, qor.Rsi.
qor.Projector loads a coefficient file into a slot and projects inputs.
qor.dask runs the indicators on a dask DataFrame of many symbols.

Every value is the library's own, bit for bit: inputs are rounded to float32
once, as a host passes them, and results are float32. The functions and the
streaming objects pickle, so they go to other processes as they are.

>>> import numpy as np, qor
>>> prices = 100 + np.cumsum(np.random.default_rng(1).normal(size=500))
>>> avg = qor.vexa(prices, length=14, phase=0)
>>> avg.dtype, avg.shape
(dtype('float32'), (500,))
"""

try:
    import numpy as _np
except ImportError as _missing:
    raise ImportError(
        "qor needs numpy, which this Python cannot import "
        "(on Debian: apt-get install python3-numpy)"
    ) from _missing

from . import _native
from ._native import Projector, Rsi, Vexa, __version__  # noqa: F401
from ._many import rsi, vexa

__all__ = ["vexa", "rsi", "Vexa", "Rsi", "Projector"]

# Functions pickle by reference as qor.vexa and qor.rsi, the names users see.
vexa.__module__ = rsi.__module__ = __name__


def __getattr__(name):
    # qor.dask imports dask, so only when asked for.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'qor' has no attribute {name!r}")
