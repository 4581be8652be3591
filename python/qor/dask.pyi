"""The indicators on a dask DataFrame of many symbols in long format."""

from typing import Any, Hashable, Mapping, Optional, SupportsFloat, Union

_Param = Union[SupportsFloat, Mapping[Hashable, SupportsFloat]]

def vexa(
    frame: Any,
    column: Hashable = "close",
    by: Hashable = "symbol",
    length: _Param = 14,
    phase: _Param = 0,
    order: Optional[Hashable] = None,
    raw: bool = False,
    threads: int = 1,
) -> Any:
    """Adaptive moving average of every symbol: a dask Series of float32 on
    the frame's index and partitions."""

def rsi(
    frame: Any,
    column: Hashable = "close",
    by: Hashable = "symbol",
    length: _Param = 14,
    order: Optional[Hashable] = None,
    raw: bool = False,
    threads: int = 1,
) -> Any:
    """Smoothed relative strength index of every symbol: a dask Series of
    float32 on the frame's index and partitions."""

def assign(frame: Any, **columns: Any) -> Any:
    """The frame with results of qor.dask.vexa or qor.dask.rsi on it as new
    columns, put on its rows partition by partition."""
