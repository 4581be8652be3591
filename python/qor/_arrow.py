"""Numbers from any object that speaks the Arrow PyCapsule interface
(__arrow_c_array__ or __arrow_c_stream__: pyarrow arrays and chunked arrays,
polars Series, ...), with neither pyarrow nor polars imported. The C structs
are read with ctypes; a float64 or float32 array without nulls becomes a
numpy array over Arrow's own buffer (no copy), which keeps the capsule, and
so the buffer, alive. Anything else is copied: integers to float64, nulls to
NaN (missing bars)."""

import ctypes
import sys
from typing import Callable, List, NamedTuple

import numpy as np


class _Schema(ctypes.Structure):
    pass


_Schema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(_Schema))),
    ("dictionary", ctypes.POINTER(_Schema)), ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class _Array(ctypes.Structure):
    pass


_Array._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(_Array))),
    ("dictionary", ctypes.POINTER(_Array)), ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class _Stream(ctypes.Structure):
    pass


_GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_Stream), ctypes.POINTER(_Schema))
_GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_Stream), ctypes.POINTER(_Array))
_GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(_Stream))
_RELEASE_STREAM = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Stream))
_RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Schema))
_RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Array))
_Stream._fields_ = [
    ("get_schema", _GET_SCHEMA), ("get_next", _GET_NEXT), ("get_last_error", _GET_LAST_ERROR),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

# Arrow's formats of numbers, as numpy dtypes.
_FORMATS = {b"g": "<f8", b"f": "<f4", b"e": "<f2", b"c": "i1", b"C": "u1", b"s": "<i2",
            b"S": "<u2", b"i": "<i4", b"I": "<u4", b"l": "<i8", b"L": "<u8"}


# Formats that are not numbers, named as pandas names such dtypes.
_NOT_NUMBERS = {b"b": "bool", b"u": "str", b"U": "str", b"vu": "str", b"z": "bytes",
                b"Z": "bytes", b"vz": "bytes"}


def speaks_arrow(value):
    return hasattr(value, "__arrow_c_array__") or hasattr(value, "__arrow_c_stream__")


def floats(value, label):
    """value's numbers as a 1-D numpy array (float64 or float32 as Arrow holds
    them, other numbers as float64), nulls as NaN."""
    if hasattr(value, "__arrow_c_array__"):
        schema, array = value.__arrow_c_array__()
        return _chunk(schema, array, label)
    stream = value.__arrow_c_stream__()
    chunks = _stream_chunks(stream, label)
    if len(chunks) == 1:
        return chunks[0]
    return np.concatenate(chunks) if chunks else np.empty(0)


class _Buffer:
    """A numpy view of an Arrow buffer that keeps its owner alive."""

    def __init__(self, address, dtype, length, owner):
        self.owner = owner
        self.__array_interface__ = {"data": (address, True), "shape": (length,),
                                    "typestr": np.dtype(dtype).str, "version": 3}


def _view(address, dtype, offset, length, owner):
    if length == 0 or not address:
        return np.empty(length, dtype=dtype)
    itemsize = np.dtype(dtype).itemsize
    return np.asarray(_Buffer(address + offset * itemsize, dtype, length, owner))


def _chunk(schema_capsule, array_capsule, label):
    schema = _Schema.from_address(_capsule_pointer(schema_capsule, b"arrow_schema"))
    array = _Array.from_address(_capsule_pointer(array_capsule, b"arrow_array"))
    return _numbers(schema, array, (schema_capsule, array_capsule), label)


def _numbers(schema, array, owner, label):
    # A dictionary's buffer holds its codes, not its values.
    dtype = None if schema.dictionary else _FORMATS.get(schema.format)
    if dtype is None:
        raise TypeError(f"{label} must be numbers, not {_type_name(schema)}")
    values = _view(array.buffers[1], dtype, array.offset, array.length, owner)
    if dtype not in ("<f8", "<f4"):
        values = values.astype(np.float64)
    if array.null_count != 0 and array.buffers[0]:
        bits = _view(array.buffers[0], "u1", 0, (array.offset + array.length + 7) // 8, owner)
        valid = np.unpackbits(bits, bitorder="little")[array.offset:array.offset + array.length]
        values = np.where(valid.astype(bool), values, np.nan).astype(values.dtype, copy=False)
    return values


def _stream_chunks(capsule, label):
    """The stream's chunks; each keeps the stream's capsule alive, whose
    destructor releases the stream once nothing refers to it."""
    stream = _Stream.from_address(_capsule_pointer(capsule, b"arrow_array_stream"))
    schema = _Schema()
    if stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) != 0:
        raise ValueError(f"{label}: {_last_error(stream)}")
    try:
        chunks = []
        while True:
            array = _Array()
            if stream.get_next(ctypes.byref(stream), ctypes.byref(array)) != 0:
                raise ValueError(f"{label}: {_last_error(stream)}")
            if not array.release:  # the end of the stream
                return chunks
            owner = _Owned(array, capsule)  # released however _numbers ends
            chunks.append(_numbers(schema, array, owner, label))
    finally:
        if schema.release:
            _RELEASE_SCHEMA(schema.release)(ctypes.byref(schema))


class _Owned:
    """A chunk taken from a stream: released when its last view goes."""

    def __init__(self, array, capsule):
        self.array, self.capsule = array, capsule

    def __del__(self):
        if self.array.release:
            _RELEASE_ARRAY(self.array.release)(ctypes.byref(self.array))


def _last_error(stream):
    message = stream.get_last_error(ctypes.byref(stream))
    return message.decode(errors="replace") if message else "the Arrow stream failed"


def _type_name(schema):
    if schema.dictionary:
        return "category (an Arrow dictionary)"
    return _NOT_NUMBERS.get(schema.format, f"Arrow's {schema.format.decode()!r}")


class Table(NamedTuple):
    """A frame of Arrow columns (a polars DataFrame, a pyarrow Table or
    RecordBatch): its column names, each column by position, its rows, and a
    frame of its kind made from names and 1-D arrays."""
    names: List[object]
    column: Callable[[int], object]
    rows: int
    make: Callable[[list, list], object]


def table(value):
    """value as a Table when it is one of the frames above, else None; the
    modules are looked up, never imported (an object of theirs means they
    are)."""
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(value, polars.DataFrame):
        return Table(list(value.columns), value.to_series, value.height,
                     lambda names, columns: polars.DataFrame(
                         [polars.Series(n, c) for n, c in zip(names, columns)]))
    pyarrow = sys.modules.get("pyarrow")
    if pyarrow is None or not isinstance(value, (pyarrow.Table, pyarrow.RecordBatch)):
        return None
    kind = type(value)
    return Table(list(value.column_names), value.column, value.num_rows,
                 lambda names, columns: kind.from_arrays([pyarrow.array(c) for c in columns],
                                                         names=names))
