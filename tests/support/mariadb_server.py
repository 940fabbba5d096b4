"""A private MariaDB server for tests: a fresh data directory from mariadb-install-db and a
mariadbd on a free loopback port with its own socket, stopped by its pid. Never touches a system
server.

As a module: MariaDB().start() ... stop(). As a program:
  mariadb_server.py              starts a server, prints "<port> <socket> <user> <password> READY"
                                 and keeps it until SIGTERM or until its parent ends;
  mariadb_server.py start STATE  starts a server that outlives the program and describes it in
                                 STATE/server.info (one line: port socket user password pid dir);
  mariadb_server.py stop STATE   stops that server and removes its directory.
The unit tests share one server through the second form (a ctest fixture) and start their own
through the first when run alone.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import port_reservation  # noqa: E402

INSTALL_DB = "/usr/bin/mariadb-install-db"
MARIADBD = "/usr/sbin/mariadbd"
CLIENT = "/usr/bin/mariadb"

# The account the tests give the stores; root stays reachable through the socket only.
USER = "tulf"
PASSWORD = "tulf-secret"


def installed():
    return all(os.access(p, os.X_OK) for p in (INSTALL_DB, MARIADBD, CLIENT))


def _free_port():
    # Reserved like the e2e harness's ports, so that no other test process draws it meanwhile.
    return port_reservation.free_port()


class MariaDB:
    def __init__(self):
        self.dir = None
        self.port = 0
        self.socket = ""
        self.process = None
        self.user = USER
        self.password = PASSWORD

    def start(self, timeout=60.0):
        # The socket path must stay short (108 bytes), so the directory lives in /tmp.
        self.dir = Path(tempfile.mkdtemp(prefix="tulf-mariadb-", dir="/tmp"))
        data = self.dir / "data"
        self.socket = str(self.dir / "mysqld.sock")
        as_root = ["--user=root"] if os.geteuid() == 0 else []
        # The bootstrap server it runs fails now and then on a loaded machine: once more on a
        # fresh directory, and its own words in the error when that fails too.
        for attempt in range(2):
            shutil.rmtree(data, ignore_errors=True)
            installing = subprocess.run(
                [INSTALL_DB, "--no-defaults", f"--datadir={data}",
                 "--auth-root-authentication-method=socket", "--skip-test-db", *as_root],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            if installing.returncode == 0:
                break
        else:
            self.stop()
            raise RuntimeError(f"mariadb-install-db failed:\n{installing.stdout[-3000:]}")
        for _ in range(5):
            self.port = _free_port()
            self._launch()
            if self._wait_ready(timeout):
                break
            self._stop_process()
        else:
            self.stop()
            raise RuntimeError("mariadbd did not start")
        try:
            self._create_test_account()
        except Exception:
            self.stop()
            raise
        return self

    def _launch(self):
        as_root = ["--user=root"] if os.geteuid() == 0 else []
        self.process = subprocess.Popen(
            # A session of its own: a shared server outlives the program that started it.
            [MARIADBD, "--no-defaults", f"--datadir={self.dir / 'data'}",
             f"--socket={self.socket}", f"--port={self.port}", "--bind-address=127.0.0.1",
             f"--pid-file={self.dir / 'mysqld.pid'}", f"--log-error={self.dir / 'error.log'}",
             "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
             "--performance-schema=OFF", "--skip-log-bin", *as_root],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def pause(self):
        """Stops the server and keeps its data, as an operator stopping the service would."""
        self._stop_process()

    def resume(self, timeout=60.0):
        """Starts the paused server again on its port with its data."""
        self._launch()
        if not self._wait_ready(timeout):
            raise RuntimeError("mariadbd did not start again")

    def _create_test_account(self):
        self.sql_as_root(
            f"CREATE USER '{USER}'@'127.0.0.1' IDENTIFIED BY '{PASSWORD}';"
            f"CREATE USER '{USER}'@'localhost' IDENTIFIED BY '{PASSWORD}';"
            f"GRANT ALL ON *.* TO '{USER}'@'127.0.0.1';"
            f"GRANT ALL ON *.* TO '{USER}'@'localhost';")

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            probe = subprocess.run([CLIENT, "--no-defaults", f"--socket={self.socket}",
                                    "-uroot", "-e", "select 1"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def sql_as_root(self, statements):
        return self._client(["-uroot"], statements)

    def sql(self, statements, database=None):
        """Runs statements as the test account; answers the rows as lists of texts (NULL as
        None)."""
        args = [f"-u{USER}", f"-p{PASSWORD}"]
        if database:
            args.append(f"--database={database}")
        return self._client(args, statements)

    def _client(self, args, statements):
        result = subprocess.run(
            [CLIENT, "--no-defaults", f"--socket={self.socket}", "--batch", "--raw",
             "--skip-column-names", *args, "-e", statements],
            capture_output=True, text=True, check=True)
        rows = []
        for line in result.stdout.splitlines():
            rows.append([None if cell == "NULL" else cell for cell in line.split("\t")])
        return rows

    def _stop_process(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def stop(self):
        self._stop_process()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        state = Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0]
        return state != "Z"
    except OSError:
        return False


def stop_shared(state):
    """Stops the server that start_shared described in state, if it still runs."""
    info = Path(state) / "server.info"
    try:
        fields = info.read_text().split()
    except OSError:
        return
    pid, folder = int(fields[4]), fields[5]
    # Only the server of that directory: a pid may have been reused since.
    try:
        ours = folder.encode() in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        ours = False
    if ours and _pid_alive(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while _pid_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if _pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
    shutil.rmtree(folder, ignore_errors=True)
    info.unlink(missing_ok=True)


def start_shared(state):
    stop_shared(state)
    Path(state).mkdir(parents=True, exist_ok=True)
    server = MariaDB().start()
    line = (f"{server.port} {server.socket} {server.user} {server.password} "
            f"{server.process.pid} {server.dir}")
    (Path(state) / "server.info.new").write_text(line + "\n")
    os.replace(Path(state) / "server.info.new", Path(state) / "server.info")
    print(line)


def run_foreground():
    server = MariaDB()
    parent = os.getppid()

    def end(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, end)
    try:
        server.start()
        print(f"{server.port} {server.socket} {server.user} {server.password} READY", flush=True)
        # A parent that died without stopping us leaves us to init.
        while os.getppid() == parent:
            time.sleep(0.5)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        server.stop()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "start":
        start_shared(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop_shared(sys.argv[2])
    else:
        run_foreground()


if __name__ == "__main__":
    main()
