#!/usr/bin/python3
"""The training scripts' model sets (tools/model_set.py) are written all or nothing: a set
replaces its files together, and a failure before or while they are moved in, Ctrl-C or SIGTERM
leaves the earlier set as it was and nothing behind."""

import errno
import os
import contextlib
import signal
import stat
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

import model_set  # noqa: E402
from model_set import ModelSet  # noqa: E402

NAMES = ["model.pt", "Features/model.yaml", "Weighting/new.yaml"]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def usual_mode():
    """The mode the umask gives a plain new file."""
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask


class ModelSetTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.output = os.path.join(self.scratch.name, "Models")
        self.earlier = {"model.pt": "earlier model", "Features/model.yaml": "earlier yaml", "other.txt": "not ours"}
        for name, text in self.earlier.items():
            os.makedirs(os.path.dirname(os.path.join(self.output, name)), exist_ok=True)
            with open(os.path.join(self.output, name), "w") as f:
                f.write(text)

    def tearDown(self):
        self.scratch.cleanup()

    def files(self):
        """Every file below the scratch folder (the output and what is beside it) with its text."""
        found = {}
        for folder, _, names in os.walk(self.scratch.name):
            for name in names:
                path = os.path.join(folder, name)
                with open(path) as f:
                    found[os.path.relpath(path, self.output)] = f.read()
        return found

    def write_set(self, models):
        for name in NAMES:
            models.write(name, "new " + name)

    def test_a_set_replaces_its_files_together_and_keeps_the_others(self):
        with ModelSet(self.output, NAMES) as models:
            self.write_set(models)
            self.assertEqual(self.files(), dict(self.earlier, **{
                os.path.relpath(models.path(n), self.output): "new " + n for n in NAMES}))
        self.assertEqual(self.files(), {"model.pt": "new model.pt", "Features/model.yaml": "new Features/model.yaml",
                                        "Weighting/new.yaml": "new Weighting/new.yaml", "other.txt": "not ours"})
        self.assertEqual(sorted(os.listdir(self.scratch.name)), ["Models"])

    def test_a_failure_before_the_end_leaves_the_earlier_set_and_nothing_else(self):
        def fail_with(error):
            with ModelSet(self.output, NAMES) as models:
                models.write("model.pt", "half a set")
                raise error

        def terminate():
            with ModelSet(self.output, NAMES) as models:
                models.write("model.pt", "half a set")
                os.kill(os.getpid(), signal.SIGTERM)

        cases = [("an error", lambda: fail_with(RuntimeError("training failed")), RuntimeError),
                 ("Ctrl-C", lambda: fail_with(KeyboardInterrupt()), KeyboardInterrupt),
                 ("SIGTERM", terminate, SystemExit),
                 ("a file left unwritten", lambda: self.write_all_but_one(), RuntimeError)]
        for what, run, error in cases:
            with self.subTest(what):
                self.assertRaises(error, run)
                self.assertEqual(self.files(), self.earlier)
                self.assertEqual(signal.getsignal(signal.SIGTERM), signal.SIG_DFL)

    def write_all_but_one(self):
        with ModelSet(self.output, NAMES) as models:
            models.write("model.pt", "new")

    def test_a_move_that_fails_half_way_puts_the_earlier_files_back(self):
        for failing in range(1, len(NAMES) + 1):
            with self.subTest(failing_move=failing):
                moves = []
                real_replace = os.replace

                def replace(source, target):
                    moves.append(target)
                    if len(moves) == failing and "staging" in source:
                        raise OSError(28, "No space left on device")
                    real_replace(source, target)

                with mock.patch.object(model_set.os, "replace", side_effect=replace):
                    with self.assertRaises(OSError):
                        with ModelSet(self.output, NAMES) as models:
                            self.write_set(models)
                self.assertEqual(self.files(), self.earlier)
                self.assertFalse(os.path.exists(os.path.join(self.output, "Weighting")), "the folder made is gone")

    def test_an_interrupt_while_the_set_is_put_back_waits_until_it_is_back(self):
        real_replace = os.replace
        moves = []

        def replace(source, target):
            moves.append(source)
            if len(moves) == 3 and "staging" in source:
                raise OSError(28, "No space left on device")
            if "previous" in source:  # putting back: SIGTERM arrives now
                os.kill(os.getpid(), signal.SIGTERM)
            real_replace(source, target)

        with mock.patch.object(model_set.os, "replace", side_effect=replace):
            with self.assertRaises(SystemExit):
                with ModelSet(self.output, NAMES) as models:
                    self.write_set(models)
        self.assertEqual(self.files(), self.earlier)

    def test_an_earlier_file_that_cannot_be_put_back_is_kept_and_named(self):
        real_replace = os.replace

        def replace(source, target):
            if target.endswith("Weighting/new.yaml"):
                raise OSError(28, "No space left on device")
            if "previous" in source and target.endswith("model.pt"):
                raise OSError(5, "Input/output error")
            real_replace(source, target)

        with mock.patch.object(model_set.os, "replace", side_effect=replace), \
                mock.patch.object(model_set.sys, "stderr") as stderr:
            with self.assertRaises(OSError):
                with ModelSet(self.output, NAMES) as models:
                    self.write_set(models)
        said = "".join(call.args[0] for call in stderr.write.call_args_list)
        self.assertIn("could not be put back", said)
        self.assertIn("model.pt", said)
        files = self.files()
        self.assertEqual(files["model.pt"], "new model.pt", "the file that could not be put back")
        self.assertEqual(files["Features/model.yaml"], "earlier yaml", "the others are put back")
        kept = [name for name, text in files.items() if "staging" in name and text == "earlier model"]
        self.assertEqual(len(kept), 1, "the only copy of the earlier model stays where the message says")
        self.assertIn(kept[0].split("/")[-3], said)

    def test_a_replaced_file_keeps_its_mode_and_a_new_one_gets_the_usual_mode(self):
        os.chmod(os.path.join(self.output, "model.pt"), 0o600)
        os.chmod(os.path.join(self.output, "Features/model.yaml"), 0o640)
        with ModelSet(self.output, NAMES) as models:
            self.write_set(models)
        self.assertEqual(mode(os.path.join(self.output, "model.pt")), 0o600)
        self.assertEqual(mode(os.path.join(self.output, "Features/model.yaml")), 0o640)
        self.assertEqual(mode(os.path.join(self.output, "Weighting/new.yaml")), usual_mode())

    def test_where_hard_links_are_refused_the_earlier_file_is_moved_aside(self):
        os.chmod(os.path.join(self.output, "model.pt"), 0o600)
        new_set = {"model.pt": "new model.pt", "Features/model.yaml": "new Features/model.yaml",
                   "Weighting/new.yaml": "new Weighting/new.yaml", "other.txt": "not ours"}
        real_replace = os.replace

        def full_disk_on_the_last_move(source, target):
            if "staging" in source and target.endswith("Weighting/new.yaml"):
                raise OSError(errno.ENOSPC, "No space left on device")
            real_replace(source, target)

        for refusal in (errno.EPERM, errno.EXDEV, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK):
            for fails in (False, True):
                with self.subTest(refusal=errno.errorcode[refusal], fails=fails):
                    self.tearDown()
                    self.setUp()
                    os.chmod(os.path.join(self.output, "model.pt"), 0o600)
                    moves = mock.patch.object(model_set.os, "replace",
                                              side_effect=full_disk_on_the_last_move if fails else real_replace)
                    with mock.patch.object(model_set.os, "link", side_effect=OSError(refusal, os.strerror(refusal))), \
                            moves, self.assertRaises(OSError) if fails else contextlib.nullcontext():
                        with ModelSet(self.output, NAMES) as models:
                            self.write_set(models)
                    self.assertEqual(self.files(), self.earlier if fails else new_set)
                    self.assertEqual(mode(os.path.join(self.output, "model.pt")), 0o600)

    def test_a_backup_name_taken_is_no_reason_to_move_the_earlier_file(self):
        with mock.patch.object(model_set.os, "link", side_effect=OSError(errno.EEXIST, "File exists")), \
                mock.patch.object(model_set.os, "rename") as rename:
            with self.assertRaises(FileExistsError):
                with ModelSet(self.output, NAMES) as models:
                    self.write_set(models)
        rename.assert_not_called()
        self.assertEqual(self.files(), self.earlier)

    def test_a_set_it_cannot_write_is_refused_before_the_work(self):
        folder_in_the_way = os.path.join(self.output, "Weighting", "new.yaml")
        read_only = os.path.join(self.output, "model.pt")
        cases = [
            ("the output's folder is missing", os.path.join(self.scratch.name, "missing", "Models"), NAMES,
             "does not exist"),
            ("the output is a file", os.path.join(self.output, "other.txt"), NAMES, "it is no folder"),
            ("a name leaves the output", self.output, ["../model.pt"], "no file name below the output folder"),
            ("a name given twice", self.output, ["model.pt", "model.pt"], "named twice"),
            ("a folder where a file goes", self.output, NAMES, "it is no regular file"),
            ("a read-only file", self.output, NAMES, "it is read-only"),
        ]
        for what, output, names, message in cases:
            with self.subTest(what):
                if what == "a folder where a file goes":
                    os.makedirs(folder_in_the_way)
                if what == "a read-only file":
                    os.chmod(read_only, stat.S_IRUSR)
                with self.assertRaisesRegex(ValueError, message):
                    ModelSet(output, names)
                if os.path.isdir(folder_in_the_way):
                    os.rmdir(folder_in_the_way)
                    os.rmdir(os.path.dirname(folder_in_the_way))
                os.chmod(read_only, stat.S_IRUSR | stat.S_IWUSR)
                self.assertEqual(self.files(), self.earlier)

    def test_a_script_ends_with_the_reason_before_the_work(self):
        with self.assertRaisesRegex(SystemExit, "train_example: cannot write the models into .*does not exist"):
            model_set.model_set_or_exit(os.path.join(self.scratch.name, "missing", "Models"), NAMES, "train_example")


class WriteFileTest(unittest.TestCase):
    def test_a_file_is_replaced_only_once_complete(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "training.log")
            model_set.write_file(path, lambda f: f.write(b"first"))

            def fail_half_way(f):
                f.write(b"half")
                raise OSError(28, "No space left on device")

            self.assertRaises(OSError, model_set.write_file, path, fail_half_way)
            self.assertEqual(os.listdir(scratch), ["training.log"])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"first")

    def test_a_replaced_file_keeps_its_mode_and_a_new_one_gets_the_usual_mode(self):
        with tempfile.TemporaryDirectory() as scratch:
            private = os.path.join(scratch, "private.log")
            model_set.write_file(private, lambda f: f.write(b"first"))
            self.assertEqual(mode(private), usual_mode())
            os.chmod(private, 0o600)
            model_set.write_file(private, lambda f: f.write(b"second"))
            self.assertEqual(mode(private), 0o600)


if __name__ == "__main__":
    unittest.main()
