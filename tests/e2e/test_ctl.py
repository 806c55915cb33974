"""switchboardctl, the companion command: version, check-config over real files, its own help."""
import json
import os
import re
import subprocess
import tomllib

import pytest
import yaml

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


FORMATS = ["yml", "json", "toml", "hcl", "properties"]
EXAMPLES = [f"config.{f}" for f in FORMATS] + [f"cluster/node.{f}" for f in FORMATS]


@pytest.mark.parametrize("name", EXAMPLES)
def test_the_shipped_examples_are_clean(name):
    run = ctl("check-config", os.path.join(SOURCE, "examples/config", name))
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b"")


def read_example(path):
    """The top-level settings of an example file as texts, lists joined by blanks: the form a
    properties file gives them, which the server reads the same as the typed values."""
    fmt = path.rsplit(".", 1)[1]
    with open(path, "rb") as f:
        raw = f.read()
    if fmt == "yml":
        table = yaml.safe_load(raw)
    elif fmt == "json":
        table = json.loads(raw)
    elif fmt == "toml":
        table = tomllib.loads(raw.decode())
    else:
        table = {}
        for line in raw.decode().splitlines():
            line = line.strip()
            if not line or line[0] in "#!":
                continue
            key, value = (part.strip() for part in line.split("=", 1))
            # HCL values here are JSON literals followed at most by a comment.
            table[key] = json.loads(value.split("#")[0]) if fmt == "hcl" else value

    def text(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, list):
            return " ".join(text(x) for x in v)
        return str(v)

    return {k: text(v) for k, v in table.items()}


@pytest.mark.parametrize("folder,name", [("", "config"), ("cluster", "node")])
def test_each_example_says_the_same_in_every_format(folder, name):
    base = os.path.join(SOURCE, "examples/config", folder, name)
    settings = {f: read_example(f"{base}.{f}") for f in FORMATS}
    for f in FORMATS[1:]:
        assert settings[f] == settings["yml"], f
    if folder == "cluster":
        assert {"redisAddress", "redisDatabase", "redisPasswordFile", "nodeName",
                "heartbeatInterval"} <= settings["yml"].keys()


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
