"""switchboardctl, the companion command: version, check-config over real files, its own help."""
import os
import re
import subprocess

import pytest

from conftest import BIN

CTL = os.environ.get("SWITCHBOARD_CTL", os.path.join(os.path.dirname(BIN), "switchboardctl"))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))


def ctl(*args):
    return subprocess.run([CTL, *args], capture_output=True, timeout=30)


def test_version_is_the_project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        version = re.search(r"^project\(switchboard VERSION (\S+)", f.read(), re.M).group(1)
    run = ctl("version")
    assert (run.returncode, run.stdout, run.stderr) == (0, f"switchboard {version}\n".encode(), b"")


@pytest.mark.parametrize("name", ["config.yml", "config.json", "config.toml", "config.hcl",
                                  "config.properties"])
def test_the_shipped_examples_are_clean(name):
    run = ctl("check-config", os.path.join(SOURCE, "examples/config", name))
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b"")


def test_findings_on_standard_error_with_file_and_key(tmp_path):
    path = tmp_path / "relay.yml"
    path.write_text('port: abc\nmanagementProtect: "yes"\npingInterval: 5\nmanagementKey: s3cret\n'
                    "cluster:\n  redisPassword: s3cret\nlogFormat: json\n")
    run = ctl("check-config", str(path))
    assert run.returncode == 1
    assert run.stdout == b""
    assert run.stderr.decode().splitlines() == [
        f'{path}: port: the text "abc" is not a whole number; read as 0',
        f'{path}: managementProtect: the text "yes" is not a boolean; read as false',
        f"{path}: managementKey: not a setting the server reads; ignored",
        f"{path}: cluster: a nested table; ignored",
    ]
    assert b"s3cret" not in run.stderr


def test_unreadable_files_and_bad_command_lines_exit_2(tmp_path):
    gone = tmp_path / "gone.toml"
    run = ctl("check-config", str(gone))
    assert (run.returncode, run.stderr) == (2, f"open {gone}: no such file or directory\n".encode())
    empty = tmp_path / "empty.json"
    empty.write_text("")
    run = ctl("check-config", str(empty))
    assert run.returncode == 2 and run.stderr.startswith(b"While parsing config: ")
    run = ctl("check-config")
    assert run.returncode == 2 and b"Usage: " in run.stderr and run.stdout == b""
    run = ctl("-configPath", "x.yml")
    assert run.returncode == 2 and run.stderr.startswith(b"unknown command: -configPath\n")


def test_own_help():
    run = ctl("--help")
    assert run.returncode == 0 and run.stderr == b""
    assert run.stdout.startswith(f"Usage: {CTL} COMMAND\n".encode())
    assert b"check-config FILE" in run.stdout and b"version" in run.stdout
