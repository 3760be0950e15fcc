#!/usr/bin/python3
"""The Python half of the write check (tests/CheckFileWrites.cmake): reads each script through
Python's own parser and names every call that writes a file, resolved by what the call's name
stands for after the script's imports (`from os import remove as rm` makes `rm(p)` os.remove),
and for a path's methods by the receiver being a path. Comments, docstrings and strings are
never taken for code.

    check_python_writes.py ROOT [--allow FILE=REGEX]... [--forms] FILE...

FILE is relative to ROOT. A finding whose call text matches the REGEX allowed for its file is
an exception of the check. Each finding is printed as "  FILE:LINE: text of the line"; with
--forms, "  FILE:LINE: form NAME" follows it (the rule that named it), and the last line lists
every form the check knows ("forms: a b c"), so that its fixture can show each one named.
Exits 1 when anything is named.
"""

import ast
import os
import re
import sys

# Calls that write whatever their arguments, by the name they resolve to.
ALWAYS = {
    "os": ["write", "writev", "pwrite", "pwritev", "replace", "rename", "renames", "remove", "unlink", "rmdir",
           "removedirs", "mkdir", "makedirs", "mkfifo", "mknod", "symlink", "link", "truncate", "ftruncate",
           "chmod", "fchmod", "lchmod", "chown", "fchown", "lchown", "utime", "posix_fallocate"],
    "shutil": ["copy", "copy2", "copyfile", "copytree", "copymode", "copystat", "move", "rmtree", "make_archive",
               "unpack_archive", "chown"],
    # a TemporaryDirectory removes itself again, as the programs' TemporaryFolder does
    "tempfile": ["mkstemp", "mkdtemp", "mktemp", "NamedTemporaryFile", "TemporaryFile", "SpooledTemporaryFile"],
    "numpy": ["save", "savez", "savez_compressed", "savetxt"],
    "torch": ["save"],
}
# Methods that write on whatever they are called (a path, a picture, a module, an array).
ANY_RECEIVER = ["write_text", "write_bytes", "touch", "mkdir", "unlink", "rmdir", "symlink_to", "hardlink_to",
                "link_to", "rename", "chmod", "lchmod", "save", "savefig", "tofile", "to_csv"]
# Methods that write when called on a path (a string's replace() is none).
PATH_ONLY = ["replace", "open"]
# What makes a path, and what a path gives that is a path again.
PATH_TYPES = ["pathlib.Path", "pathlib.PurePath", "pathlib.PosixPath", "pathlib.WindowsPath"]
PATH_RESULTS = ["parent", "with_name", "with_suffix", "with_stem", "resolve", "absolute", "expanduser", "joinpath",
                "relative_to", "readlink"]
# Openers whose mode argument says whether they write, with the mode they take by default.
OPENERS = {"open": "r", "io.open": "r", "codecs.open": "r", "gzip.open": "rb", "bz2.open": "rb", "lzma.open": "rb",
           "tarfile.open": "r", "tarfile.TarFile": "r", "zipfile.ZipFile": "r"}
# os.open flags that only read.
READ_FLAGS = {"O_RDONLY", "O_CLOEXEC", "O_NONBLOCK", "O_DIRECTORY", "O_NOFOLLOW", "O_NOCTTY", "O_PATH",
              "O_LARGEFILE", "O_NOATIME"}
# Programs run by subprocess that change files, and the shells that run anything.
FILE_PROGRAMS = {"rm", "mv", "cp", "ln", "mkdir", "rmdir", "touch", "dd", "tee", "install", "rsync", "chmod", "chown",
                 "truncate", "tar", "unlink", "shred", "zip", "unzip", "gzip", "patch", "sed"}
SHELLS = {"sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh", "fish", "busybox", "env", "xargs", "find"}
SUBPROCESS = ["subprocess.run", "subprocess.call", "subprocess.Popen", "subprocess.check_call",
              "subprocess.check_output", "subprocess.getoutput", "subprocess.getstatusoutput"]
SHELL_CALLS = ["os.system", "os.popen"]
# os's own ways of running a program (its path first, or after the mode for spawn*)
EXEC_CALLS = ["os.execl", "os.execle", "os.execlp", "os.execv", "os.execve", "os.execvp", "os.execvpe",
              "os.posix_spawn", "os.posix_spawnp"]
SPAWN_CALLS = ["os.spawnl", "os.spawnle", "os.spawnlp", "os.spawnv", "os.spawnve", "os.spawnvp", "os.spawnvpe"]


def forms():
    """Every form the check names, one name each."""
    names = [f"{module}.{name}" for module, names in ALWAYS.items() for name in names]
    names += [f".{name}()" for name in ANY_RECEIVER + PATH_ONLY]
    names += [f"{opener} to write" for opener in OPENERS] + ["os.open to write"]
    names += [f"{call} of a program that writes" for call in SUBPROCESS + SHELL_CALLS]
    names += ["os.exec* of a program that writes", "os.spawn* of a program that writes"]
    return names


class Imports(ast.NodeVisitor):
    """What each name a script binds by an import stands for ("rm" -> "os.remove")."""

    def __init__(self):
        self.names = {}

    def visit_Import(self, node):
        for alias in node.names:
            if alias.asname:
                self.names[alias.asname] = alias.name
            else:
                top = alias.name.split(".")[0]
                self.names[top] = top

    def visit_ImportFrom(self, node):
        for alias in node.names:
            if node.module and node.level == 0:
                self.names[alias.asname or alias.name] = f"{node.module}.{alias.name}"


class Checker:
    def __init__(self, tree):
        imports = Imports()
        imports.visit(tree)
        self.imports = imports.names
        self.tree = tree
        self.path_names = set()
        self.model_sets = set()  # names bound to a model_set.ModelSet
        self.excused = set()  # calls a model set's own writer runs into its temporary
        self._find_path_names()
        self._find_model_sets()
        self._find_excused()

    def qualified(self, node):
        """The dotted name a callee resolves to ("np.save" -> "numpy.save"), or None."""
        parts = []
        while isinstance(node, ast.Attribute):
            parts.append(node.attr)
            node = node.value
        if not isinstance(node, ast.Name):
            return None
        parts.append(self.imports.get(node.id, node.id))
        return ".".join(reversed(parts))

    def is_path(self, node):
        """Whether the expression is a path (pathlib), as far as the script shows."""
        if isinstance(node, ast.Call):
            if self.qualified(node.func) in PATH_TYPES:
                return True
            if not isinstance(node.func, ast.Attribute):
                return False
            # a path's methods that give a path, and the class's own (Path.cwd(), Path.home())
            return (node.func.attr in PATH_RESULTS and self.is_path(node.func.value)) or \
                self.qualified(node.func.value) in PATH_TYPES
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
            return self.is_path(node.left)
        if isinstance(node, ast.Attribute):
            return node.attr in PATH_RESULTS and self.is_path(node.value)
        return isinstance(node, ast.Name) and node.id in self.path_names

    def _find_path_names(self):
        """Names the script binds to a path (an assignment or an annotation), until none is added."""
        while True:
            before = len(self.path_names)
            for node in ast.walk(self.tree):
                if isinstance(node, ast.Assign) and self.is_path(node.value):
                    self.path_names.update(t.id for t in node.targets if isinstance(t, ast.Name))
                elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                    if self.qualified(node.annotation) in PATH_TYPES or (node.value and self.is_path(node.value)):
                        self.path_names.add(node.target.id)
                elif isinstance(node, ast.arg) and node.annotation is not None:
                    if self.qualified(node.annotation) in PATH_TYPES:
                        self.path_names.add(node.arg)
            if len(self.path_names) == before:
                return

    def _find_model_sets(self):
        """Names bound to a model set (`with ModelSet(...) as models`, `models = ModelSet(...)`,
        `models = model_set_or_exit(...)`)."""
        def is_model_set(value):
            return isinstance(value, ast.Call) and \
                self.qualified(value.func) in ("model_set.ModelSet", "model_set.model_set_or_exit")

        for node in ast.walk(self.tree):
            if isinstance(node, ast.withitem) and is_model_set(node.context_expr) and \
                    isinstance(node.optional_vars, ast.Name):
                self.model_sets.add(node.optional_vars.id)
            elif isinstance(node, ast.Assign) and is_model_set(node.value):
                self.model_sets.update(t.id for t in node.targets if isinstance(t, ast.Name))

    def _find_excused(self):
        """What a callback of model_set.write_file writes goes into the writer's temporary."""
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Call) and self.qualified(node.func) == "model_set.write_file":
                for argument in node.args[1:]:
                    if isinstance(argument, ast.Lambda):
                        self.excused.update(id(inner) for inner in ast.walk(argument.body))

    def form(self, call):
        """The form of writing `call` is, or None."""
        if id(call) in self.excused:
            return None
        name = self.qualified(call.func)
        if name in OPENERS:
            return f"{name} to write" if self.opens_to_write(call, name) else None
        if name == "os.open":
            return "os.open to write" if self.flags_write(call) else None
        if name in SUBPROCESS or name in SHELL_CALLS:
            return f"{name} of a program that writes" if self.runs_a_writer(call, name) else None
        if name in EXEC_CALLS or name in SPAWN_CALLS:
            family = "os.exec*" if name in EXEC_CALLS else "os.spawn*"
            return f"{family} of a program that writes" if self.runs_a_writer(call, name) else None
        if name:
            module, _, function = name.rpartition(".")
            if function in ALWAYS.get(module, []):
                return None if self.saves_into_a_model_set(call) else name
        if isinstance(call.func, ast.Attribute):
            method = call.func.attr
            if method in PATH_ONLY and self.is_path(call.func.value):
                if method == "open" and not self.opens_to_write(call, "open", mode_at=0):
                    return None
                return f".{method}()"
            if method in ANY_RECEIVER and not self.saves_into_a_model_set(call):
                return f".{method}()"
        return None

    @staticmethod
    def argument(call, index, keyword):
        for given in call.keywords:
            if given.arg == keyword:
                return given.value
        return call.args[index] if len(call.args) > index else None

    def opens_to_write(self, call, name, mode_at=1):
        """Whether an opener's mode (the argument at `mode_at`, or "mode=") may write."""
        mode = self.argument(call, mode_at, "mode")
        if mode is None:
            mode = ast.Constant(OPENERS.get(name, "r"))
        if not isinstance(mode, ast.Constant) or not isinstance(mode.value, str):
            return True  # a mode held in a variable may write
        return any(letter in mode.value for letter in "wax+")

    def flags_write(self, call):
        flags = self.argument(call, 1, "flags")
        names = []
        for node in ast.walk(flags) if flags is not None else []:
            if isinstance(node, ast.Attribute):
                names.append(node.attr)
            elif isinstance(node, ast.Name):
                names.append(node.id)
            elif not isinstance(node, (ast.BinOp, ast.BitOr, ast.Load)):
                return True
        return not names or any(name not in READ_FLAGS and name != "os" for name in names)

    def runs_a_writer(self, call, name):
        """Whether the call runs a shell or a program that changes files."""
        if name in SHELL_CALLS:
            return True  # a shell runs whatever its text says
        shell = self.argument(call, len(call.args), "shell")
        if shell is not None and not (isinstance(shell, ast.Constant) and not shell.value):
            return True
        command = self.argument(call, 1 if name in SPAWN_CALLS else 0, "args")
        program = None
        if isinstance(command, (ast.List, ast.Tuple)) and command.elts:
            program = command.elts[0]
        elif command is not None:
            program = command
        if isinstance(program, ast.Constant) and isinstance(program.value, str) and program.value.strip():
            word = os.path.basename(program.value.split()[0])
            return word in FILE_PROGRAMS or word in SHELLS
        return name in ("subprocess.getoutput", "subprocess.getstatusoutput")  # these run a shell

    def saves_into_a_model_set(self, call):
        """A save into the staging folder of a model set (`torch.save(state, models.path("a.pt"))`),
        which the model set moves in all or nothing."""
        name = call.func.attr if isinstance(call.func, ast.Attribute) else getattr(call.func, "id", "")
        if not name.startswith("save"):
            return False
        return any(isinstance(argument, ast.Call) and isinstance(argument.func, ast.Attribute) and
                   argument.func.attr == "path" and isinstance(argument.func.value, ast.Name) and
                   argument.func.value.id in self.model_sets for argument in call.args)

    def findings(self):
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Call):
                form = self.form(node)
                if form:
                    yield node, form


def main(arguments):
    root = arguments[0]
    allowed = {}
    show_forms = False
    files = []
    rest = iter(arguments[1:])
    for argument in rest:
        if argument == "--allow":
            source, _, pattern = next(rest).partition("=")
            allowed[source] = re.compile(pattern)
        elif argument == "--forms":
            show_forms = True
        else:
            files.append(argument)
    named = False
    for source in files:
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.splitlines()
        try:
            tree = ast.parse(text, filename=source)
        except SyntaxError as error:
            print(f"  {source}:{error.lineno}: cannot be read as Python ({error.msg}), so its writes are not known")
            named = True
            continue
        found = sorted(Checker(tree).findings(), key=lambda found: (found[0].lineno, found[0].col_offset))
        shown = set()
        for call, form in found:
            segment = ast.get_source_segment(text, call) or ""
            if source in allowed and allowed[source].search(segment):
                continue
            named = True
            if call.lineno not in shown:
                print(f"  {source}:{call.lineno}: {lines[call.lineno - 1].strip()}")
                shown.add(call.lineno)
            if show_forms:
                print(f"  {source}:{call.lineno}: form {form.replace(' ', '_')}")
    if show_forms:
        print("forms: " + " ".join(name.replace(" ", "_") for name in forms()))
    return 1 if named else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
