"""The action registry: an insertion-ordered map from action name to ``ActionSpec``."""

from __future__ import annotations

import importlib
from collections.abc import Iterable, Iterator

from tarnwick.actions.base import ActionSpec
from tarnwick.logging.manager import get_logger

logger = get_logger()

# Where the default registry finds its actions: (module, attribute holding one spec or a list).
# The modules are imported only when a default registry is built, so this module loads while
# they are missing.
DEFAULT_SOURCES: tuple[tuple[str, str], ...] = (
    ("tarnwick.actions.builtin", "BUILTINS"),
    ("tarnwick.actions.operators.drossel", "DROSSEL_SPEC"),
    ("tarnwick.actions.operators.expand", "EXPAND_SPECS"),
    ("tarnwick.actions.operators.visit", "VISIT_SPECS"),
    ("tarnwick.actions.operators.pagination", "PAGINATE_SPEC"),
    ("tarnwick.actions.operators.caspen", "CASPEN_SPECS"),
    ("tarnwick.actions.operators.collect", "COLLECT_SPECS"),
    ("tarnwick.actions.operators.extraction", "EXTRACTION_SPECS"),
    ("tarnwick.actions.quorvel", "actions_agent_tools"),
)


class ActionRegistry:
    def __init__(self, specs: ActionSpec | Iterable[ActionSpec] | None = None) -> None:
        self._specs: dict[str, ActionSpec] = {}
        if specs is not None:
            self.register_many(specs)

    def register(self, spec: ActionSpec, *, replace: bool = False) -> None:
        self.register_many([spec], replace=replace)

    def register_many(self, specs: ActionSpec | Iterable[ActionSpec], *, replace: bool = False) -> None:
        """Register one record or several; nothing is registered when any of them is refused."""
        batch = [specs] if isinstance(specs, ActionSpec) else list(specs)
        seen: set[str] = set()
        for spec in batch:
            if not isinstance(spec, ActionSpec):
                raise TypeError(f"Not an ActionSpec: {spec!r}")
            if not replace and (spec.name in self._specs or spec.name in seen):
                raise ValueError(f"Duplicate action: {spec.name}")
            seen.add(spec.name)
        for spec in batch:
            self._specs[spec.name] = spec

    def get(self, name: str) -> ActionSpec:
        try:
            return self._specs[name]
        except (KeyError, TypeError):
            raise KeyError(f"Unknown action: {name}") from None

    def __contains__(self, name: object) -> bool:
        return name in self._specs

    def __len__(self) -> int:
        return len(self._specs)

    def __iter__(self) -> Iterator[ActionSpec]:
        return iter(list(self._specs.values()))

    def names(self) -> list[str]:
        return list(self._specs)

    def specs(self, *, llm_visible: bool | None = None) -> list[ActionSpec]:
        """All records, or those whose ``expose_to_llm`` equals ``llm_visible``."""
        return [s for s in self._specs.values() if llm_visible is None or s.expose_to_llm == llm_visible]

    def __repr__(self) -> str:
        return f"ActionRegistry({self.names()!r})"

    @classmethod
    def default(cls, *, strict: bool = False) -> ActionRegistry:
        """A new registry of every available default action.

        A source whose module cannot be imported or lacks its attribute is skipped with a
        warning (raised with ``strict``), so a partial build still runs what it has.
        """
        registry = cls()
        for module_name, attribute in DEFAULT_SOURCES:
            try:
                specs = getattr(importlib.import_module(module_name), attribute)
            except (ImportError, AttributeError) as exc:
                if strict:
                    raise
                logger.warning(f"[ActionRegistry] Skipping actions {module_name}.{attribute}: {exc}")
                continue
            registry.register_many(specs)
        return registry
