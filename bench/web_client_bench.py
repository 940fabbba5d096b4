#!/usr/bin/python3
"""Large folders in the web client, measured in headless Chromium against the daemon of an
existing build, side by side with a plain 2,000-row table served by the same daemon in the same
browser run:

  plain table    the static table loaded (navigation start to the end of the load event)
  2,000 entries  the file manager's folder of 2,000 files, loaded the same way
  rename         from pressing Rename in the dialog to the renamed row and its message on screen
  300 pictures   from navigation start to every thumbnail in the window drawn, first visit
                 (thumbnails made by the server) and again (kept by the browser)

Each figure is the median of the runs. Usage: bench/web_client_bench.py [runs, default 5]
TULF_BUILD_DIR picks the build (default ./build); TULF_SITE another site tree to measure."""

import os
import shutil
import statistics
import subprocess
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import Installation  # noqa: E402
import test_web_client  # noqa: E402
from test_web_client import PASSWORD, start_web_client  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as ChromeService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ENTRIES = 2000
PICTURES = 300


def png(width, height, colour):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(colour) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def plain_table(count):
    rows = "\n".join(
        f'<tr><td><input type="checkbox"> <a href="#">file-{index:04d}.txt</a></td>'
        f"<td>{index * 13} B</td><td>2026-01-01 10:00</td><td><button>&#8943;</button></td></tr>"
        for index in range(count))
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Plain</title>"
            "<link rel='stylesheet' href='/css/style.css'></head><body><main class='content'>"
            "<table class='listing'><thead><tr><th>Name</th><th>Size</th><th>Modified</th><th></th>"
            f"</tr></thead><tbody>{rows}</tbody></table></main></body></html>")


def browser():
    profile = tempfile.mkdtemp(prefix="tulf-bench-chromium-")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     f"--user-data-dir={profile}", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--window-size=1280,800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options,
                              service=ChromeService(executable_path="/usr/bin/chromedriver"))
    driver.set_page_load_timeout(60)
    return driver, profile


def load_seconds(driver, url):
    driver.get(url)
    WebDriverWait(driver, 30).until(
        lambda d: d.execute_script("return performance.timing.loadEventEnd > 0"))
    return driver.execute_script(
        "return (performance.timing.loadEventEnd - performance.timing.navigationStart) / 1000")


RENAME = """
const [from, to, done] = arguments;
const input = document.getElementById("askinput");
input.value = to;
const start = performance.now();
document.getElementById("askok").click();
(function look() {
  const row = document.querySelector(`#listing tr[data-name="${to}"]`);
  const said = document.getElementById("message").textContent.includes("Renamed to " + to);
  if (row && said) {
    requestAnimationFrame(() => done((performance.now() - start) / 1000));
  } else {
    setTimeout(look, 2);
  }
})();
"""

THUMBS_DRAWN = """
const rows = Array.from(document.querySelectorAll("#listing tbody tr"));
const inView = rows.filter((row) => {
  const box = row.getBoundingClientRect();
  return box.bottom > 0 && box.top < window.innerHeight;
});
return inView.length > 0 && inView.every((row) => {
  const image = row.querySelector("img.thumb");
  return image && image.complete && image.naturalWidth > 0;
});
"""


def thumbs_seconds(driver, url):
    start = time.monotonic()
    driver.get(url)
    WebDriverWait(driver, 60, poll_frequency=0.01).until(lambda d: d.execute_script(THUMBS_DRAWN))
    return time.monotonic() - start


def rename_seconds(driver, server, index):
    name = f"file-{index:04d}.txt"
    row = driver.find_element(By.CSS_SELECTOR, f"#listing tr[data-name='{name}']")
    row.find_element(By.CSS_SELECTOR, "button.menu").click()
    WebDriverWait(driver, 10).until(expected_conditions.visibility_of_element_located(
        (By.CSS_SELECTOR, "#menu button[data-action='rename']"))).click()
    WebDriverWait(driver, 10).until(expected_conditions.visibility_of_element_located(
        (By.ID, "askinput")))
    seconds = driver.execute_async_script(RENAME, name, f"renamed-{index:04d}.txt")
    assert (server.home / "big" / f"renamed-{index:04d}.txt").exists()
    return seconds


def print_load(when):
    """The machine's load: a busy spell makes the figures between the two lines uncertain."""
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"machine load {when}: {uptime}")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    site = os.environ.get("TULF_SITE")
    if site:
        test_web_client.SITE = Path(site)
    root = tempfile.mkdtemp(prefix="tulf-bench-web-")
    installation = Installation(root)
    driver = profile = None
    try:
        home = installation.path("home")
        (home / "big").mkdir(parents=True)
        for index in range(ENTRIES):
            (home / "big" / f"file-{index:04d}.txt").write_bytes(b"x" * index)
        (home / "pics").mkdir()
        for index in range(PICTURES):
            (home / "pics" / f"picture-{index:03d}.png").write_bytes(
                png(320, 200, (index % 256, (index * 7) % 256, 90)))
        server = start_web_client(installation)
        server.home = home
        (server.path("webclient") / "bench-table.htm").write_text(plain_table(ENTRIES))
        driver, profile = browser()
        test_web_client.log_in(driver, server, PASSWORD)
        WebDriverWait(driver, 30).until(expected_conditions.presence_of_element_located(
            (By.ID, "listing")))

        print_load("before")
        plain, folder, rename = [], [], []
        for run in range(runs):
            plain.append(load_seconds(driver, server.url("/bench-table.htm")))
            folder.append(load_seconds(driver, server.url("/main.html?path=%2Fbig")))
            rename.append(rename_seconds(driver, server, run))
        first = thumbs_seconds(driver, server.url("/main.html?path=%2Fpics"))
        again = [thumbs_seconds(driver, server.url("/main.html?path=%2Fpics")) for _ in range(runs)]

        table_median = statistics.median(plain)
        rows = [
            ("plain table, 2,000 rows", table_median, "1.00"),
            ("folder of 2,000 entries", statistics.median(folder),
             f"{statistics.median(folder) / table_median:.2f}"),
            ("rename in it", statistics.median(rename), ""),
            ("300 pictures, first visit", first, ""),
            ("300 pictures, again", statistics.median(again), ""),
        ]
        print(f"\n{'measure':<28} {'seconds':>8} {'x plain':>8}   (median of {runs})")
        for label, seconds, ratio in rows:
            print(f"{label:<28} {seconds:>8.3f} {ratio:>8}")
        print_load("after")
    finally:
        if driver:
            driver.quit()
        if profile:
            shutil.rmtree(profile, ignore_errors=True)
        installation.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
