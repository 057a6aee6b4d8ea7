"""Figures of the Windows program under Wine, for scripts/bench.sh (the test run does not collect
this file): offer to answer and offer to first decoded frame at an aiortc player, and the agent's
CPU while the FFmpeg stand-in sends a 10 Mbit/s recording. Prints one line; asserts nothing about
the figures."""
import os
import time

import pytest

import conftest
from conftest import WINE, _record_rtp
from private_network import display, network  # noqa: F401 (fixtures)
from test_webrtc import Session, rtc_service  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(not WINE, reason="figures of the Windows program; bench_webrtc_send has the Linux ones")

SECONDS = 2.0


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def ten_megabit(tmp_path):
    """The stand-in FFmpeg sends a constant 10 Mbit/s 720p60 H.264 recording in place of the tests' own."""
    video = tmp_path / "video.rtp"
    _record_rtp(video, [
        "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60", "-c:v", "libx264", "-preset", "ultrafast",
        "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "10M", "-minrate", "10M", "-maxrate", "10M",
        "-bufsize", "2M", "-x264-params", "nal-hrd=cbr:repeat-headers=1:keyint=30:min-keyint=30:scenecut=0",
        "-bf", "0", "-bsf:v", "dump_extra=freq=keyframe", "-an"], SECONDS)
    kept = conftest.rtp_recordings()
    conftest._rtp_recordings = {**kept, "FAKE_FFMPEG_RTP_VIDEO": video}
    yield video.stat().st_size * 8 / SECONDS / 1e6
    conftest._rtp_recordings = kept


def test_figures(agent, rtc_service, display, ten_megabit):
    session = Session(agent, rtc_service, display)
    session.start("bench")
    player = session.player("bench")
    try:
        player.connect()
        player.wait_for(lambda: player.first_frame_at is not None, "the first frame", timeout=30)
        time.sleep(2)  # leave the start-up out of the figures
        pid, started, wall = session.process.pid, cpu_seconds(session.process.pid), time.monotonic()
        time.sleep(10)
        cpu = (cpu_seconds(pid) - started) / (time.monotonic() - wall)
        print(f"\nWindows program under Wine: offer to answer {1000 * (player.answer_at - player.offer_sent_at):.0f} ms, "
              f"offer to first decoded frame {1000 * (player.first_frame_at - player.offer_sent_at):.0f} ms, "
              f"agent CPU {100 * cpu:.1f} % of a core at {ten_megabit:.1f} Mbit/s (wineserver not counted); "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    finally:
        player.close()
    session.stop_hosting()
