"""The callback package's layers: each module imported alone loads what it imports and nothing
more, the image modules' numpy only where they need it, and the imports, as read from the
sources, form no circle and are all at the top of a module."""
import ast
import json
import os
import pathlib
import subprocess
import sys

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"
PACKAGE = "controlnet_callbacks"
JOB_PACKAGE = "controlnet_job"
MODULES = sorted(path.stem for path in (PYTHON_DIR / PACKAGE).glob("*.py"))

# What renders alone need no numpy for: the renderer's messages, the job's documents and forms,
# the model kinds, the hand-over. A module that starts needing it belongs above them.
NUMPY_FREE = {"__init__", "renderer", "documents", "conventions", "kinds", "manifest", "forms",
              "generation"}
# The ground floor: they import nothing of the package.
LEAVES = {"renderer", "conventions"}


def _package_imports(path, inside=True):
    """(module names of the callback package imported at the top of the file, (line, name) of
    those imported inside a function or class) of one source; `inside`: the file is one of the
    package's, so that its relative imports are the package's too."""
    tree = ast.parse(path.read_text(), str(path))
    package, modules = PACKAGE, set(MODULES)
    top, nested = set(), []

    def targets(node):
        if isinstance(node, ast.Import):
            return [alias.name.split(".")[1] for alias in node.names
                    if alias.name.split(".")[0] == package and "." in alias.name]
        if isinstance(node, ast.ImportFrom):
            if node.level == 0 and node.module and node.module.split(".")[0] == package:
                parts = node.module.split(".")
                if len(parts) > 1:
                    return [parts[1]]
                return [alias.name for alias in node.names if alias.name in modules] or ["__init__"]
            if node.level == 1 and inside:
                if node.module:
                    return [node.module.split(".")[0]]
                return [alias.name for alias in node.names]
        return []

    def walk(node, inside):
        for child in ast.iter_child_nodes(node):
            nested_here = inside or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef,
                                                       ast.ClassDef, ast.Lambda))
            names = targets(child)
            if names and nested_here:
                nested.extend((child.lineno, name) for name in names)
            elif names:
                top.update(names)
            walk(child, nested_here)

    walk(tree, False)
    return top, nested


def _graph():
    return {name: _package_imports(PYTHON_DIR / PACKAGE / (name + ".py"))[0] for name in MODULES}


def _lazy_names():
    """The package entry's names and the modules they load on first use (its _LAZY table)."""
    tree = ast.parse((PYTHON_DIR / PACKAGE / "__init__.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["_LAZY"]:
            return ast.literal_eval(node.value)
    return {}


def _closure(name, graph):
    seen, todo = set(), [name]
    while todo:
        current = todo.pop()
        if current not in seen:
            seen.add(current)
            todo.extend(graph[current])
    return seen


def test_the_imports_form_no_circle_and_none_hides_in_a_function():
    graph = _graph()
    nested = {name: _package_imports(PYTHON_DIR / PACKAGE / (name + ".py"))[1]
              for name in MODULES}
    assert {name: found for name, found in nested.items() if found} == {}
    assert graph["__init__"] == set(), "the entry imports no module: its names load lazily"
    assert {name: graph[name] for name in LEAVES} == {name: set() for name in LEAVES}
    # The entry's lazy names count as edges too: what they load must not lead back.
    graph = dict(graph, __init__=set(_lazy_names().values()))
    assert set(graph["__init__"]) <= set(MODULES)

    circles = []
    state = {}  # name -> "open" while on the path, "done" after

    def visit(name, path):
        state[name] = "open"
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                circles.append(path[path.index(target):] + [target])
            elif target not in state:
                visit(target, path + [target])
        state[name] = "done"

    for name in MODULES:
        if name not in state:
            visit(name, [name])
    assert circles == []


def test_the_job_format_imports_nothing_of_the_callbacks():
    # It is the bottom both the renderer's side and the generation worker stand on.
    for path in sorted((PYTHON_DIR / JOB_PACKAGE).glob("*.py")):
        top, nested = _package_imports(path, inside=False)
        assert (path.name, top, nested) == (path.name, set(), [])


@pytest.mark.parametrize("name", MODULES)
def test_a_module_imported_alone_loads_only_what_it_imports(name):
    module = PACKAGE if name == "__init__" else PACKAGE + "." + name
    probe = ("import json, sys; import %s; print(json.dumps({"
             "'package': sorted(m.split('.', 1)[1] for m in sys.modules "
             "if m.startswith('%s.')), "
             "'others': [m for m in ('numpy', 'PIL', 'http.client', 'urllib.request', 'arnold') "
             "if m in sys.modules]}))" % (module, PACKAGE))
    loaded = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            timeout=60, cwd=str(PYTHON_DIR.parent),
                            env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
    assert loaded.returncode == 0, loaded.stderr
    found = json.loads(loaded.stdout)

    graph = _graph()
    wanted = _closure(name, graph) - {"__init__"}
    assert set(found["package"]) == wanted
    # Pillow, the HTTP stack and the renderer's API are loaded where they are used, never by
    # an import.
    numpy = [] if NUMPY_FREE & {name} else ["numpy"]
    assert found["others"] == numpy
    if name in NUMPY_FREE:
        assert wanted <= NUMPY_FREE, "a module without numpy imports only such modules"
