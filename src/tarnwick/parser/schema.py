"""Target schemas of the parsers: the fields wanted, their types, and light normalisation of rows."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

_TRUE = frozenset({"true", "yes", "y", "1", "on", "是"})
_FALSE = frozenset({"false", "no", "n", "0", "off", "否", ""})


@dataclass
class FieldSpec:
    """One wanted field: its type as text ("str", "int", "float", "bool", "list", "list[str]" ...)."""

    ftype: str = "str"
    required: bool = False
    description: str = ""


@dataclass
class Schema:
    """The fields a parser should return, in order."""

    fields: dict[str, FieldSpec] = field(default_factory=dict)

    @classmethod
    def from_types(cls, types: Mapping[str, str]) -> Schema:
        """A schema from a name-to-type map, every field optional: ``Schema.from_types({"title": "str"})``."""
        return cls(fields={name: FieldSpec(ftype=ftype) for name, ftype in types.items()})

    def normalize(self, row: Mapping[str, Any]) -> dict[str, Any]:
        """The row with exactly the schema's fields, in the schema's order.

        A missing or None value becomes "" ([] for list types); values are coerced lightly to the
        field's type, and a value that does not convert is kept as it is. Keys outside the schema
        are dropped. With no fields the row comes back as a shallow copy. Missing required fields
        are not an error here: callers judge completeness.
        """
        if not self.fields:
            return dict(row)
        out: dict[str, Any] = {}
        for name, spec in self.fields.items():
            out[name] = _coerce(row.get(name), str(spec.ftype).strip().lower())
        return out


def _coerce(value: Any, ftype: str) -> Any:
    if ftype.startswith("list"):
        inner = ftype[4:].strip("[] ")
        if value is None:
            return []
        items = list(value) if isinstance(value, list | tuple) else [value]
        return [_coerce_scalar(v, inner) for v in items] if inner else items
    if value is None:
        return ""
    return _coerce_scalar(value, ftype)


def _coerce_scalar(value: Any, ftype: str) -> Any:
    try:
        if ftype == "str":
            return str(value) if isinstance(value, int | float) else value
        if ftype == "int":
            return _to_int(value)
        if ftype == "float":
            if isinstance(value, bool):
                return value
            if isinstance(value, int | float):
                return float(value)
            if isinstance(value, str):
                return float(_number_text(value))
            return value
        if ftype == "bool":
            return _to_bool(value)
    except (ValueError, OverflowError):
        return value
    return value


def _to_int(value: Any) -> Any:
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value) if value.is_integer() else value
    if isinstance(value, str):
        text = _number_text(value)
        try:
            return int(text)
        except ValueError:
            number = float(text)
            return int(number) if number.is_integer() else value
    return value


def _number_text(value: str) -> str:
    """The number in `value` as Python writes it, reading "," and "." as shops do.

    With both marks the later one is the decimal mark and the other groups thousands ("1.299,50",
    "1,299.50"); a single "," is a thousands group before exactly three digits ("1,299") and the decimal
    mark otherwise ("89,50"); several "," group thousands; a "." alone is the decimal mark. What is no
    number after this fails to convert, and the caller keeps the value as given.
    """
    text = value.strip()
    commas = text.count(",")
    if not commas:
        return text
    if "." in text:
        if text.rfind(",") > text.rfind("."):
            return text.replace(".", "").replace(",", ".")
        return text.replace(",", "")
    if commas == 1:
        head, tail = text.split(",")
        if len(tail) == 3 and tail.isascii() and tail.isdigit():
            return head + tail
        return head + "." + tail
    return text.replace(",", "")


def _to_bool(value: Any) -> Any:
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str):
        text = value.strip().lower()
        if text in _TRUE:
            return True
        if text in _FALSE:
            return False
    return value
