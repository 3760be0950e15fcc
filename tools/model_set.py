"""Writes the files of the training scripts: a model set all or nothing, as the programs' output
gate writes the files of a run (sdk/core/write/OutputGate.h).

    with ModelSet(output, ["model.pt", "model.yaml"]) as models:   # checked before any work
        ...train...
        torch.jit.script(model).save(models.path("model.pt"))
        models.write("model.yaml", text)
    # here every file of the set is in place

The files are written into a staging folder beside the output folder and moved over their
targets only when the block ends without an error: an exception, Ctrl-C or SIGTERM before that
leaves every earlier file as it was, and a failure while they are moved in puts back those
moved before it (Ctrl-C and SIGTERM wait until the moves or the putting back are done; where an
earlier file cannot be put back, its content stays in the staging folder, named on stderr). Files of the output folder outside the set stay. Nothing is left behind but a
staging folder of a process killed outright (".<output>.staging-*" beside the output). A
replaced file keeps its mode; a new one gets the mode the umask gives a plain new file.

The training scripts reach the file system for writing only through this module
(tests/CheckFileWrites.cmake refuses any other write in them): write_file for a single file
and make_folder for a folder the user named for data kept between runs.
"""

import errno
import os
import shutil
import signal
import stat
import sys
import tempfile


class ModelSet:
    """The files `names` (paths below `output`, "Features/us-Torch.yaml") of one model set."""

    def __init__(self, output, names):
        self.output = os.path.abspath(output)
        self.names = list(names)
        self._staging = None
        self._keep_staging = False
        self._previous_handler = None
        for name in self.names:
            if os.path.isabs(name) or ".." in name.split("/") or not name:
                raise ValueError(f"'{name}' is no file name below the output folder")
        if len(set(self.names)) != len(self.names):
            raise ValueError("a file of the model set is named twice")
        parent = os.path.dirname(self.output)
        if not os.path.isdir(parent):
            raise ValueError(f"cannot write the models into '{self.output}': the folder '{parent}' does not exist")
        if os.path.exists(self.output) and not os.path.isdir(self.output):
            raise ValueError(f"cannot write the models into '{self.output}': it is no folder")
        for name in self.names:
            problem = _target_problem(self._target(name))
            if problem:
                raise ValueError(f"cannot write '{self._target(name)}': {problem}")

    def __enter__(self):
        # A staging folder that cannot be made (a read-only folder) fails here, before the work.
        self._staging = tempfile.mkdtemp(prefix="." + os.path.basename(self.output) + ".staging-",
                                         dir=os.path.dirname(self.output))
        os.mkdir(os.path.join(self._staging, "set"))
        os.mkdir(os.path.join(self._staging, "previous"))
        # SIGTERM ends the script as Ctrl-C does, through __exit__, so the staging folder goes.
        self._previous_handler = signal.signal(signal.SIGTERM, _raise_system_exit)
        return self

    def __exit__(self, error_type, error, trace):
        try:
            if error_type is None:
                self._commit()
        finally:
            signal.signal(signal.SIGTERM, self._previous_handler)
            # A staging folder that holds the only copy of an earlier file stays (named).
            if not self._keep_staging:
                shutil.rmtree(self._staging, ignore_errors=True)
        return False

    def path(self, name):
        """Where to write the file `name` of the set (in the staging folder)."""
        if name not in self.names:
            raise ValueError(f"'{name}' is not a file of this model set")
        staged = self._staged(name)
        os.makedirs(os.path.dirname(staged), exist_ok=True)
        return staged

    def write(self, name, text):
        """Writes the text file `name` of the set."""
        with open(self.path(name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    def _target(self, name):
        # A symbolic link as the target stays a link: the file it names is replaced.
        return os.path.realpath(os.path.join(self.output, name))

    def _staged(self, name):
        return os.path.join(self._staging, "set", name)

    def _commit(self):
        missing = [name for name in self.names if not os.path.isfile(self._staged(name))]
        if missing:
            raise RuntimeError("the model set is incomplete: " + ", ".join(missing) + " not written")
        # Ctrl-C and SIGTERM wait until the files are all in or all put back: an interrupt
        # in the middle of the moves or of putting them back would leave a mixed set.
        interrupts = {signal.SIGINT, signal.SIGTERM}
        signal.pthread_sigmask(signal.SIG_BLOCK, interrupts)
        try:
            self._move_in()
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, interrupts)

    def _move_in(self):
        made = []      # folders made for the set, outermost first
        replaced = []  # (name, the earlier file kept in the staging folder, or None)
        try:
            for name in self.names:
                target = self._target(name)
                made += _make_folders(os.path.dirname(target))
                problem = _target_problem(target)
                if problem:
                    raise RuntimeError(f"cannot write '{target}': {problem}")
            for name in self.names:
                target = self._target(name)
                os.chmod(self._staged(name), _mode_for(target))
                previous = None
                if os.path.exists(target):
                    previous = os.path.join(self._staging, "previous", name)
                    os.makedirs(os.path.dirname(previous), exist_ok=True)
                    _keep_earlier(target, previous)  # kept until every file is in
                replaced.append((name, previous))  # before the move: an interrupt may come after it
                os.replace(self._staged(name), target)
        except BaseException:
            self._put_back(replaced, made)
            raise

    def _put_back(self, replaced, made):
        """Puts back every earlier file of `replaced` and removes the new files and the folders
        `made`; where a file cannot be put back, says where its earlier content is and keeps it
        there."""
        not_put_back = []
        for name, previous in reversed(replaced):
            try:
                if previous:
                    os.replace(previous, self._target(name))
                elif not os.path.exists(self._staged(name)):  # moved in
                    os.remove(self._target(name))
            except OSError as error:
                if previous:
                    self._keep_staging = True
                    not_put_back.append(f"'{self._target(name)}' (its earlier content is in '{previous}': {error})")
                else:
                    not_put_back.append(f"'{self._target(name)}' (new, not removed: {error})")
        for folder in reversed(made):
            try:
                os.rmdir(folder)
            except OSError:
                pass  # holds a file that could not be removed, named above
        if not_put_back:
            print("the model set could not be put back as it was: " + ", ".join(not_put_back), file=sys.stderr)


def model_set_or_exit(output, names, program):
    """The ModelSet of `names` below `output`, or the script's end with why it cannot be written
    ("train_cones_model: cannot write ..."), before any work."""
    try:
        return ModelSet(output, names)
    except ValueError as refused:
        sys.exit(f"{program}: {refused}")


def write_file(path, write):
    """Replaces the file `path` with what `write(f)` writes into the open binary file f, all or
    nothing: into a temporary beside it, renamed over it once complete."""
    path = os.path.realpath(path)
    problem = _target_problem(path)
    if problem:
        raise ValueError(f"cannot write '{path}': {problem}")
    handle, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".tmp-", dir=os.path.dirname(path))
    try:
        with os.fdopen(handle, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, _mode_for(path))
        os.replace(temporary, path)
    except BaseException:
        os.remove(temporary)
        raise


def make_folder(path):
    """Makes the folder `path` (and the folders above it) when it is missing."""
    os.makedirs(path, exist_ok=True)


def _target_problem(path):
    """Why `path` cannot be replaced by a file, or None."""
    if not os.path.lexists(path):
        return None
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        return "it is no regular file"
    # Moving a file over another needs only a writable folder, so a read-only file would be
    # replaced silently; the write bits count even for the super-user, as in the gate.
    if mode & 0o222 == 0 or not os.access(path, os.W_OK):
        return "it is read-only; make it writable or save under another name"
    return None


def _mode_for(target):
    """The mode of the file that replaces `target`: the earlier file's, or for a new file the mode
    the umask gives a plain new file (as the programs' writer, sdk/core/write/AtomicFileWriter.cpp)."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0o022)
        os.umask(umask)
        return 0o666 & ~umask


# Errors of link() that say the file system makes no hard link here (none at all, not across
# these folders, or no more for this file); any other (a name taken) is no reason to move a file.
_NO_HARD_LINK = {errno.EPERM, errno.EXDEV, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK}


def _keep_earlier(target, previous):
    """Keeps the content of `target` under `previous`. A hard link keeps the file in place
    meanwhile; where the file system makes none, the file is moved aside, as the programs'
    writer does (sdk/core/write/FileReplacement.cpp)."""
    try:
        os.link(target, previous)
    except OSError as error:
        if error.errno not in _NO_HARD_LINK:
            raise
        os.rename(target, previous)


def _make_folders(folder):
    """Makes `folder` and the folders above it that are missing; returns those made, outermost
    first."""
    missing = []
    while not os.path.isdir(folder):
        missing.append(folder)
        folder = os.path.dirname(folder)
    for made in reversed(missing):
        os.mkdir(made)
    return list(reversed(missing))


def _raise_system_exit(signal_number, frame):
    raise SystemExit(128 + signal_number)
