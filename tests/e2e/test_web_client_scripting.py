"""docs/web-client-scripting.md run as written: each of its curl steps against the daemon, and
what it says of a refused sign-in, uploads without or with a foreign Origin, an upload the
account may not make, and a session that has ended."""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT, free_port, wait_for
from test_ftp_control import DOMAIN, write_domain, write_user

DOC = ROOT / "docs" / "web-client-scripting.md"
HTTP = 3
PASSWORD = "wonderland"
# The document's curl blocks, in order.
STEPS = ("sign in", "make a folder", "list", "upload", "download", "sign out")
UPLOAD_ORIGIN = '-H "Origin: $SERVER" '


def documented_steps():
    blocks = re.findall(r"```sh\n(.*?)```", DOC.read_text(), re.S)
    assert len(blocks) == len(STEPS), "the document's steps changed: update STEPS"
    return dict(zip(STEPS, blocks))


@pytest.fixture
def site(installation):
    http = free_port()
    write_domain(installation, [(HTTP, http)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU")
    write_user(installation, "reader", PASSWORD, home, "RL")
    for tree in ("webclient", "webadmin", "lua"):
        shutil.copytree(ROOT / "site" / tree, installation.path(tree), dirs_exist_ok=True)
    installation.start()
    http = installation.port(http)
    assert wait_for(lambda: f"HTTP server starts listening on port {http}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.server = f"http://127.0.0.1:{http}"
    installation.home = home
    return installation


def run(step, site, cwd, user="alice", password=PASSWORD):
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", step], cwd=cwd,
                            env={**os.environ, "SERVER": site.server, "WEBUSER": user,
                                 "PASSWORD": password},
                            capture_output=True, text=True, timeout=60)
    return result


def test_the_documented_steps_work_as_written(site, tmp_path):
    steps = documented_steps()
    content = os.urandom(300_000)
    (tmp_path / "report.pdf").write_bytes(content)

    signed_in = run(steps["sign in"], site, tmp_path)
    assert signed_in.stdout == f"303 {site.server}/main.html\n", signed_in.stderr
    assert re.search(r"\tUID\t[0-9a-f]{64}$", (tmp_path / "cookies.txt").read_text(), re.M)

    made = run(steps["make a folder"], site, tmp_path)
    assert json.loads(made.stdout)["ok"] is True, made.stdout
    assert (site.home / "reports").is_dir()

    (site.home / ".profile").write_text("hidden\n")
    listed = json.loads(run(steps["list"], site, tmp_path).stdout)
    assert listed["ok"] is True
    assert [entry["name"] for entry in listed["entries"]] == ["reports"]
    assert listed["entries"][0]["dir"] is True and listed["entries"][0]["key"] == "reports"

    uploaded = run(steps["upload"], site, tmp_path)
    assert json.loads(uploaded.stdout) == {"done": True, "code": "", "message": ""}
    assert (site.home / "reports/report.pdf").read_bytes() == content
    # An upload of the same name replaces the file.
    replacement = os.urandom(1000)
    (tmp_path / "report.pdf").write_bytes(replacement)
    assert json.loads(run(steps["upload"], site, tmp_path).stdout)["done"] is True
    assert (site.home / "reports/report.pdf").read_bytes() == replacement

    downloaded = run(steps["download"], site, tmp_path)
    assert downloaded.returncode == 0, downloaded.stderr
    assert (tmp_path / "report-copy.pdf").read_bytes() == replacement
    headers = subprocess.run(
        ["curl", "-sS", "-b", "cookies.txt", "-o", "/dev/null", "-D", "-",
         f"{site.server}/file?download&filename=report.pdf&nowpath=%2Freports"],
        cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Content-Disposition: attachment", headers, re.M | re.I)
    missing = run(steps["download"].replace("filename=report.pdf", "filename=gone.pdf"), site,
                  tmp_path)
    assert missing.returncode == 22 and "404" in missing.stderr

    assert run(steps["sign out"], site, tmp_path).stdout == "200\n"
    # The session has ended: pages lead to the sign-in, the download fails, the list says so.
    page = subprocess.run(["curl", "-sS", "-b", "cookies.txt", "-o", "/dev/null", "-w",
                           "%{http_code} %{redirect_url}", f"{site.server}/main.html"],
                          cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    assert page.startswith(f"303 {site.server}/login.html")
    assert run(steps["download"], site, tmp_path).returncode == 22
    expired = json.loads(run(steps["list"], site, tmp_path).stdout)
    assert expired["ok"] is False and expired["expired"] is True


def test_a_wrong_password_is_answered_with_the_sign_in_page(site, tmp_path):
    steps = documented_steps()
    refused = run(steps["sign in"], site, tmp_path, password="wrong")
    assert refused.stdout == "200 \n"
    page = run(steps["sign in"].replace("-o /dev/null", "-o page.html"), site, tmp_path,
               password="wrong")
    assert page.returncode == 0
    assert "Wrong user name or password." in (tmp_path / "page.html").read_text()


@pytest.mark.parametrize("user, origin, reason", [
    pytest.param("alice", "", "it sent no Referer", id="no origin"),
    pytest.param("alice", '-H "Origin: http://elsewhere.example" ', "another site",
                 id="another site"),
    pytest.param("reader", UPLOAD_ORIGIN, None, id="no right to write"),
])
def test_refused_uploads_say_why_and_store_nothing(site, tmp_path, user, origin, reason):
    steps = documented_steps()
    (site.home / "reports").mkdir()
    (tmp_path / "report.pdf").write_bytes(b"report")
    assert run(steps["sign in"], site, tmp_path, user=user).stdout.startswith("303 ")
    assert UPLOAD_ORIGIN in steps["upload"]
    upload = steps["upload"].replace(UPLOAD_ORIGIN, origin).replace(
        "curl -sS", "curl -sS -w '\\n%{http_code}'")
    answer, status = run(upload, site, tmp_path, user=user).stdout.rsplit("\n", 1)
    assert status == "403"
    assert json.loads(answer)["done"] is False
    assert not (site.home / "reports/report.pdf").exists()
    if reason:
        assert reason in json.loads(answer)["message"]
    else:
        asked = subprocess.run(
            ["curl", "-sS", "-b", "cookies.txt",
             f"{site.server}/upload.html?status=1&nowpath=%2Freports&name=report.pdf&bytes=6"],
            cwd=tmp_path, capture_output=True, text=True, check=True).stdout
        assert json.loads(asked)["message"] == "You may not upload into this folder."


def test_a_refused_action_says_what_the_script_must_send(site, tmp_path):
    steps = documented_steps()
    assert run(steps["sign in"], site, tmp_path).stdout.startswith("303 ")
    without_header = steps["list"].replace("-H 'X-Requested-With: script' ", "")
    assert without_header != steps["list"]
    answer = json.loads(run(without_header, site, tmp_path).stdout)
    assert answer["ok"] is False
    assert "need the header X-Requested-With" in answer["message"], answer
    unknown = json.loads(run(steps["list"].replace("action=list", "action=lsit"), site,
                             tmp_path).stdout)
    assert unknown["message"] == "There is no action “lsit”.", unknown


def test_a_blocked_address_is_answered_in_json_where_a_script_asks(site, tmp_path):
    steps = documented_steps()
    assert run(steps["sign in"], site, tmp_path).stdout.startswith("303 ")
    for _ in range(5):
        assert run(steps["sign in"], site, tmp_path, password="wrong").stdout == "200 \n"
    assert wait_for(lambda: "is blocked for 120 seconds." in site.logs(f"Domains/{DOMAIN}"))
    listed = run(steps["list"].replace("curl -sS", "curl -sS -w '\\n%{http_code}'"), site,
                 tmp_path)
    answer, status = listed.stdout.rsplit("\n", 1)
    assert status == "503"
    answer = json.loads(answer)
    assert answer["ok"] is False and answer["blocked"] is True, answer
    assert re.match(r"Your address, 127\.0\.0\.1, is blocked for \d+ more seconds", answer["message"])
    # A browser opening a page still gets the "Not now" page.
    page = subprocess.run(["curl", "-sS", "-H", "Accept: text/html,*/*", f"{site.server}/main.html"],
                          capture_output=True, text=True, check=True).stdout
    assert "<h1>Not now</h1>" in page
