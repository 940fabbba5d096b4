"""Upload checking against the running daemon: a release and its cksfv-made SFV file uploaded
with curl into an SFV directory get their record lines and markers, the FTP reply carries the
check's box, a corrupted copy is marked bad, an MP3 made with lame shows its stream
information, and SFTP uploads are checked as well; the race statistics name each uploader with
the speeds its uploads came at."""

import math
import re
import struct
import subprocess
import wave

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

SFTP = 5
PASSWORD = "racing"
RECORD = ".ioFTPD.JAcheck"


def add_sfv_dirs(installation, directories):
    """The domain's SFV directory list, as the settings file holds it."""
    settings = installation.path(f"Data/{DOMAIN}/settings.xml")
    items = "".join(f"<Sfv_Check><Directory>{d}</Directory></Sfv_Check>" for d in directories)
    settings.write_text(settings.read_text().replace("</DOMAIN_OPTION>",
                                                     items + "</DOMAIN_OPTION>"))


class Site:
    def __init__(self, installation, ports, home):
        self.installation = installation
        self.ports = ports
        self.home = home

    def url(self, path):
        return f"ftp://alice:{PASSWORD}@127.0.0.1:{self.ports['ftp']}/{path}"

    def upload(self, source, path):
        """curl -T; the server's replies as curl shows them."""
        result = subprocess.run(["curl", "-sS", "-v", "--max-time", "60", "-T", str(source),
                                 self.url(path)], capture_output=True, timeout=90)
        assert result.returncode == 0, result.stderr.decode(errors="replace")
        return result.stderr.decode(errors="replace")

    def markers(self, folder):
        return sorted(p.name for p in (self.home / folder).iterdir() if p.name.startswith("-["))


@pytest.fixture
def site(installation):
    """FTP and SFTP on one domain that checks uploads into "release" and "music" and sends the
    result to FTP clients; markers are empty files, bad files get a tag file."""
    ports = {"ftp": free_port(), "sftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"])], {
        "Enable_SFV_Check": 1, "SFV_Check_Send_Result": 1, "SFV_Check_Create_Missing": 1,
        "SFV_Check_Bad_File": 0, "SFV_Check_Create_Progress": 1})
    home = installation.path("home")
    for folder in ("release", "music", "release/sub"):
        (home / folder).mkdir(parents=True)
    add_sfv_dirs(installation, [home / "release", home / "music"])
    write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU")
    write_user(installation, "bob", PASSWORD, home, "RWADLNMKFZU")
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs(log))
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(log), timeout=60)
    return Site(installation, ports, home)


def cksfv(folder, names):
    result = subprocess.run(["cksfv", "-b", *names], cwd=folder, capture_output=True,
                            text=True, check=True)
    return result.stdout


def record(folder):
    """The release's record file: file name -> (size, uploader, speed in KB/s). The check
    rewrites the file as it goes, so a line not yet whole is left out."""
    fields = [line.split("|") for line in (folder / RECORD).read_text().splitlines()]
    return {line[0]: (int(line[1]), line[2], float(line[3])) for line in fields
            if len(line) == 4 and line[1].isdigit() and re.fullmatch(r"\d+\.\d", line[3])}


def race_rows(reply):
    """The uploader rows of the "[Race]" box: user -> (files, average KB/s, most KB/s)."""
    rows = {}
    for line in reply.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) == 7 and fields[1].isdigit() and fields[4].endswith("KB/s"):
            rows[fields[2]] = (int(fields[1]), float(fields[4].split()[0]),
                               float(fields[5].split()[0]))
    return rows


def box_row(reply):
    """The result row of the "[SFV Check]" box as the FTP reply carried it."""
    lines = [line[2:] if line.startswith("< ") else line for line in reply.splitlines()]
    start = lines.index("226-SFV Check Start.")
    end = lines.index("226-SFV Check End")
    box = [line.strip() for line in lines[start + 1:end] if line.strip()]
    header = next(i for i, line in enumerate(box) if "[SFV Check]" in line)
    return box[header + 3]


def test_release_uploaded_with_curl_runs_to_complete(site, tmp_path):
    files = {"a.rar": b"alpha" * 1000, "b.rar": b"bravo" * 2000}
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    (tmp_path / "release.sfv").write_text(cksfv(tmp_path, list(files)))
    release = site.home / "release"

    reply = site.upload(tmp_path / "release.sfv", "release/release.sfv")
    assert "| SFV file CHECKED        | 0-of-2   |      0% | ++++++++++       |" == box_row(reply)
    assert site.markers("release") == ["-[++++++++++]--[0%-Complete]--[0-of-2]--[TulmFTP]-"]
    assert (release / "a.rar.missing").exists() and (release / "b.rar.missing").exists()

    reply = site.upload(tmp_path / "a.rar", "release/a.rar")
    assert box_row(reply) == "| File is OKAY            | 1-of-2   |     50% | #####+++++       |"
    # The record line keeps who uploaded the file and how fast it came.
    assert (release / RECORD).read_text().startswith("a.rar|5000|alice|")
    assert record(release)["a.rar"][2] > 0
    assert site.markers("release") == ["-[#####+++++]--[50%-Complete]--[1-of-2]--[TulmFTP]-"]
    assert not (release / "a.rar.missing").exists()
    # The box comes before the final reply of the upload.
    lines = reply.splitlines()
    end = next(i for i, line in enumerate(lines) if "226-SFV Check End" in line)
    assert any(line.startswith("< 226 ") for line in lines[end + 1:])

    corrupt = tmp_path / "corrupt" / "b.rar"
    corrupt.parent.mkdir()
    corrupt.write_bytes(b"bravo" * 1999 + b"brave")
    reply = site.upload(corrupt, "release/b.rar")
    assert box_row(reply).startswith("| File is BAD             | 1-of-2   |")
    assert (release / "--[BAD]-[b.rar]-").exists()
    assert list(record(release)) == ["a.rar"]

    reply = site.upload(tmp_path / "b.rar", "release/b.rar")
    assert box_row(reply) == "| File is OKAY            | 2-files  |    100% | All-files-CRC-OK |"
    assert not (release / "--[BAD]-[b.rar]-").exists()
    assert site.markers("release") == ["-[100%]--[All-files-CRC-OK]--[2-files]--[TulmFTP]-"]
    assert not (release / RECORD).exists()


def test_uploads_outside_sfv_directories_are_not_checked(site, tmp_path):
    source = tmp_path / "a.rar"
    source.write_bytes(b"alpha")
    for path in ("release/sub/a.rar", "a.rar"):
        assert "SFV Check" not in site.upload(source, path)
    assert wait_for(lambda: f"SFV check resolved: Path-{site.home}/release/sub/;File-a.rar"
                    in site.installation.logs(f"Domains/{DOMAIN}"))


def write_tone(path, seconds=1.0, rate=44100):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            sample = int(8000 * math.sin(2 * math.pi * 440 * i / rate))
            frames += struct.pack("<hh", sample, sample)
        out.writeframes(bytes(frames))


def test_lame_mp3_reports_its_stream_information(site, tmp_path):
    write_tone(tmp_path / "tone.wav")
    subprocess.run(["lame", "--quiet", "-b", "128", "-m", "j", "--tt", "Test Tone", "--ta",
                    "Tulm Band", "--tl", "Sines", "--ty", "2024", "--tg", "Rock",
                    str(tmp_path / "tone.wav"), str(tmp_path / "01-tone.mp3")], check=True)
    (tmp_path / "music.sfv").write_text(cksfv(tmp_path, ["01-tone.mp3"]))
    site.upload(tmp_path / "music.sfv", "music/music.sfv")
    reply = site.upload(tmp_path / "01-tone.mp3", "music/01-tone.mp3")
    text = "\n".join(line[2:] if line.startswith("< ") else line for line in reply.splitlines())
    assert "[MP3 Info]" in text
    assert f"| {'Tulm Band':<30} | {'Test Tone':<30} |" in text
    assert f"| {'Sines':<30} | {'Rock':<30} |" in text
    assert "| 2024  | 128 KBit  | 44 KHz     | JointStereo | MPEG 1.0 Layer 3 |" in text
    assert text.index("[MP3 Info]") < text.index("[SFV Check]")
    assert site.markers("music") == ["-[100%]--[All-files-CRC-OK]--[1-files]--[TulmFTP]-"]


def test_sftp_uploads_are_checked_and_race_statistics_name_the_uploaders(site, tmp_path):
    files = {"a.rar": b"alpha" * 10, "b.rar": b"bravo" * 20, "c.rar": b"charlie"}
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    (tmp_path / "release.sfv").write_text(cksfv(tmp_path, list(files)))
    site.upload(tmp_path / "release.sfv", "release/release.sfv")
    site.upload(tmp_path / "a.rar", "release/a.rar")

    transport = paramiko.Transport(("127.0.0.1", site.ports["sftp"]))
    try:
        transport.connect(username="bob", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        client.put(str(tmp_path / "b.rar"), "/release/b.rar")
        client.close()
    finally:
        transport.close()
    release = site.home / "release"
    assert wait_for(lambda: "b.rar" in record(release))
    assert record(release)["b.rar"][:2] == (100, "bob") and record(release)["b.rar"][2] > 0
    assert wait_for(lambda: site.markers("release") ==
                    ["-[######++++]--[66%-Complete]--[2-of-3]--[TulmFTP]-"])
    # The last file completes the release, which takes its record away.
    lines = record(release)

    reply = site.upload(tmp_path / "c.rar", "release/c.rar")
    assert "[Race]" in reply
    assert "|     2 | alice        |" in reply
    assert "|     1 | bob          |" in reply
    # Each uploader's speeds are those its uploads came at, as the record lines keep them.
    rows = race_rows(reply)
    assert set(rows) == {"alice", "bob"}
    files, average, most = rows["alice"]
    assert files == 2 and most >= lines["a.rar"][2] > 0 and 0 < average <= most
    assert rows["bob"] == (1, lines["b.rar"][2], lines["b.rar"][2])
