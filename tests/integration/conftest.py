"""Runs the built agent with private per-user folders."""
import os
import subprocess
from pathlib import Path

import pytest

BINARY = Path(os.environ.get("TESVAN_BINARY", Path(__file__).resolve().parents[2] / "build" / "TesvanoHost"))


class Agent:
    def __init__(self, home: Path):
        self.home = home
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_DATA_HOME": str(home / "data"),
            "TMPDIR": str(home / "tmp"),
        }
        (home / "tmp").mkdir()

    @property
    def host_json(self) -> Path:
        return self.home / "config" / "tesvan" / "TesvanHost" / "config" / "host.json"

    def run(self, *args, timeout=30, env=None, **kwargs):
        return subprocess.run(
            [str(BINARY), *args],
            env={**self.env, **(env or {})},
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
            **kwargs,
        )


@pytest.fixture
def agent(tmp_path):
    return Agent(tmp_path)
