"""The Debian package: `make deb` builds it from the optimised tree, lintian finds no error in it,
and the server unpacked from it with `dpkg-deb -x` starts with the packaged configuration and
answers, and stops cleanly on SIGTERM with its grace period. Registered for the optimised tree only (see CMakeLists.txt)."""
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile

import pytest

from clients import prepare
from conftest import free_port, start_server

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.environ.get("SWITCHBOARD_BUILD_DIR", os.path.join(SOURCE, "build/release"))


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"^project\(switchboard VERSION (\S+)", f.read(), re.M).group(1)


@pytest.fixture(scope="module")
def package():
    """Path of the package `make deb` writes for this tree."""
    version = project_version()
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    run = subprocess.run(["make", "-s", "--no-print-directory", "-C", SOURCE, "deb",
                          f"RELEASE_DIR={BUILD}", "JOBS=2"], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    path = os.path.join(BUILD, "package", f"switchboard_{version}_{arch}.deb")
    assert os.path.exists(path), run.stdout
    return path


@pytest.fixture
def scratch():
    path = tempfile.mkdtemp(prefix="switchboard-deb-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_control_fields_and_conffile(package):
    assert field(package, "Package") == "switchboard"
    assert field(package, "Version") == project_version()
    # Computed by dpkg-shlibdeps from the libraries the binary links.
    depends = field(package, "Depends")
    for lib in ("libc6", "libstdc++6", "libcurl4", "libre2-", "libyaml-cpp"):
        assert re.search(rf"(^|, ){re.escape(lib)}\S* \(>= ", depends), depends
    conffiles = subprocess.run(["dpkg-deb", "-I", package, "conffiles"], check=True,
                               capture_output=True, text=True).stdout
    assert conffiles.split() == ["/etc/switchboard/config.yml"]


@pytest.mark.skipif(shutil.which("lintian") is None,
                    reason="lintian is not installed (Debian package 'lintian'; scripts/bootstrap installs it)")
def test_lintian_finds_no_error(package):
    run = subprocess.run(["lintian", "--fail-on", "error", package], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert not re.search(r"^E: ", run.stdout, re.M), run.stdout


def test_unpacked_server_starts_with_the_packaged_configuration(package, scratch):
    subprocess.run(["dpkg-deb", "-x", package, scratch], check=True)
    binary = os.path.join(scratch, "usr/bin/switchboard")
    ctl = os.path.join(scratch, "usr/bin/switchboardctl")
    for program in (binary, ctl):
        assert stat.S_IMODE(os.stat(program).st_mode) == 0o755
        sections = subprocess.run(["readelf", "-S", "-W", program], check=True,
                                  capture_output=True, text=True).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections
    for page in ("switchboard.1.gz", "switchboardctl.1.gz"):
        assert os.path.exists(os.path.join(scratch, "usr/share/man/man1", page)), page
    version = subprocess.run([ctl, "version"], capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, f"switchboard {project_version()}\n")
    with open(os.path.join(scratch, "lib/systemd/system/switchboard.service")) as f:
        unit = f.read()
    assert "\nExecStart=/usr/bin/switchboard -configPath /etc/switchboard/config.yml\n" in unit
    # Stops get their grace period from the configuration, well within the unit's time-out.
    assert "\nTimeoutStopSec=30s\n" in unit and "ExecReload" not in unit
    for doc in ("copyright", "changelog.gz", "README.md", "examples/browser/index.html"):
        assert os.path.exists(os.path.join(scratch, "usr/share/doc/switchboard", doc)), doc

    with open(os.path.join(scratch, "etc/switchboard/config.yml")) as f:
        packaged = f.read()
    port = free_port()
    text, n = re.subn(r"^port: 8844\b", f"port: {port}", packaged, flags=re.M)
    assert n == 1, packaged
    assert re.search(r"^shutdownGracePeriod: 10 ", packaged, re.M), packaged
    check = subprocess.run([ctl, "check-config", os.path.join(scratch, "etc/switchboard/config.yml")],
                           capture_output=True, text=True)
    assert (check.returncode, check.stderr) == (0, ""), check.stderr
    server = start_server(text=text, port=port, binary=binary)
    try:
        reply = prepare(port)
        assert len(reply["publisher_token"]) == 32 and len(reply["subscriber_token"]) == 32
        os.kill(server.pid, signal.SIGTERM)
        assert server.proc.wait(timeout=10) == 0
        assert server.stdout().rstrip(b"\n").endswith(b" Server stopped")
    finally:
        server.stop()
