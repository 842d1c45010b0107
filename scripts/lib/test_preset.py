#!/usr/bin/env python3
"""A test preset of CMakePresets.json as plain ctest options, one a line.

    scripts/lib/test_preset.py NAME

ctest --preset always runs in the preset's own build folder (build/<preset>),
whatever --test-dir says; scripts/test moves its build folders with
TAMLIN_BUILD_ROOT, so it runs ctest --test-dir DIR with these options instead, and
the presets stay the one place that says which tests a stage runs. Lines of the
form ENV NAME=VALUE are the preset's environment ($penv{X} is X's value now).
"""

import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def resolved(presets, name):
    """The preset with what it inherits; its own settings win."""
    preset = presets[name]
    merged = {}
    parents = preset.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        for key, value in resolved(presets, parent).items():
            merged[key] = value
    for key, value in preset.items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = {**merged[key], **value}
        else:
            merged[key] = value
    return merged


def main(argv):
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f).get("testPresets", [])}
    if len(argv) != 2 or argv[1] not in presets:
        sys.exit(f"usage: test_preset.py NAME (one of {', '.join(n for n in presets)})")
    preset = resolved(presets, argv[1])
    options = []
    if preset.get("output", {}).get("outputOnFailure"):
        options.append("--output-on-failure")
    if preset.get("execution", {}).get("noTestsAction") == "error":
        options.append("--no-tests=error")
    flags = {("include", "label"): "-L", ("exclude", "label"): "-LE",
             ("include", "name"): "-R", ("exclude", "name"): "-E"}
    for (side, kind), flag in flags.items():
        value = preset.get("filter", {}).get(side, {}).get(kind)
        if value is not None:
            options += [flag, value]
    for name, value in preset.get("environment", {}).items():
        value = re.sub(r"\$penv\{(\w+)\}", lambda m: os.environ.get(m.group(1), ""), value)
        options.append(f"ENV {name}={value}")
    print("\n".join(options))


if __name__ == "__main__":
    main(sys.argv)
