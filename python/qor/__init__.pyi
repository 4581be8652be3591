"""QOR technical-analysis values for numpy and pandas."""

import os
from typing import (Any, Hashable, Mapping, Optional, Protocol, Sequence, SupportsFloat, SupportsIndex,
                    TypeVar, Union)

import numpy as np
import numpy.typing as npt

__version__: str
__all__ = ["vexa", "rsi", "Vexa", "Rsi", "Projector"]

class _ArrowArray(Protocol):
    """An Arrow array through the PyCapsule interface (a pyarrow array)."""

    def __arrow_c_array__(self, requested_schema: Any = ...) -> tuple[Any, Any]: ...

class _ArrowStream(Protocol):
    """An Arrow stream through the PyCapsule interface (a polars Series or
    DataFrame, a pyarrow chunked array or Table)."""

    def __arrow_c_stream__(self, requested_schema: Any = ...) -> Any: ...

_Number = Union[SupportsFloat, SupportsIndex]
_Prices = Union[npt.ArrayLike, Sequence[_Number], _ArrowArray, _ArrowStream]
_PerBar = Union[_Number, npt.ArrayLike, Mapping[Hashable, _Number]]
_Keys = Union[npt.ArrayLike, Hashable, _ArrowArray, _ArrowStream]
_Floats = npt.NDArray[np.float32]
_Self = TypeVar("_Self")

def vexa(
    prices: _Prices,
    length: _PerBar = 14,
    phase: _PerBar = 0,
    raw: bool = False,
    *,
    axis: int = 0,
    by: Optional[_Keys] = None,
    column: Optional[Union[Hashable, Sequence[Hashable]]] = None,
    threads: Optional[int] = None,
    zip: bool = False,
) -> Any:
    """Adaptive moving average of one series or many: float32 values shaped as
    prices (an array, a Series or a DataFrame on the same index; a polars
    Series or DataFrame, a pyarrow Table or RecordBatch of its own kind; a
    pyarrow array as numpy). length 1 to 1000000, phase -100 to 100, else
    ValueError. For one series, lists of parameters are a grid: a column per
    set (every length with every phase, or in pairs with zip=True)."""

def rsi(
    prices: _Prices,
    length: _PerBar = 14,
    raw: bool = False,
    *,
    axis: int = 0,
    by: Optional[_Keys] = None,
    column: Optional[Union[Hashable, Sequence[Hashable]]] = None,
    threads: Optional[int] = None,
    zip: bool = False,
) -> Any:
    """Smoothed relative strength index of one series or many: float32 values
    shaped as prices (as for vexa). length 1 to 32768, else ValueError. For
    one series, a list of lengths is a grid: a column per length."""

class Vexa:
    """Adaptive moving average, one bar at a time. Pickles under every
    protocol; a saved state out of range raises ValueError naming the cell."""

    def __init__(self, length: _Number = 14, phase: _Number = 0) -> None: ...
    @property
    def length(self) -> float: ...
    @property
    def phase(self) -> float: ...
    @property
    def ready(self) -> bool: ...
    def update(self, price: _Number) -> float: ...
    def update_many(self, prices: _Prices, raw: bool = False) -> _Floats: ...
    def peek(self, price: _Number) -> float: ...
    def copy(self: _Self) -> _Self: ...
    def __copy__(self: _Self) -> _Self: ...
    def __deepcopy__(self: _Self, memo: Any) -> _Self: ...

class Rsi:
    """Smoothed relative strength index, one bar at a time. Pickles under
    every protocol; a saved state out of range raises ValueError naming the
    cell."""

    def __init__(self, length: _Number = 14) -> None: ...
    @property
    def length(self) -> float: ...
    @property
    def ready(self) -> bool: ...
    def update(self, price: _Number) -> float: ...
    def update_many(self, prices: _Prices, raw: bool = False) -> _Floats: ...
    def peek(self, price: _Number) -> float: ...
    def copy(self: _Self) -> _Self: ...
    def __copy__(self: _Self) -> _Self: ...
    def __deepcopy__(self: _Self, memo: Any) -> _Self: ...

class Projector:
    """One of the library's ten coefficient slots, loaded from a file. Cannot
    be pickled or copied (TypeError)."""

    def __init__(
        self, path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]], slot: SupportsIndex = 1
    ) -> None: ...
    @property
    def slot(self) -> int: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def width(self) -> int: ...
    def set_inputs(self, values: _Prices) -> None: ...
    def outputs(self) -> _Floats: ...
    def project(self, inputs: npt.ArrayLike) -> _Floats: ...
