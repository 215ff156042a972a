#!/usr/bin/python3
# Terminal output throughput of `zarv serve`, measured by hand (not run by
# CI).  A fake agent prints SIZE MiB of numbered lines through a real
# pseudo-terminal to one attached client that acknowledges as it reads; the
# same bytes are then read raw from a pseudo-terminal (`cat` of a file).
#
#   bench/serve_throughput.py BUILD_DIR [SIZE_MIB]
#
# BUILD_DIR holds zarv-host and fakes/host_agent.  Needs Debian's
# python3-websockets.  Everything happens in a temporary folder with its own
# HOME and zarv folders.
import asyncio
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import tty

import websockets

TOKEN = "bench"
ACK_STEP = 256 * 1024


def lines_for(mib):
    return mib * 1048576 // 10


def setup(build, lines):
    tmp = tempfile.mkdtemp(prefix="zarv-bench-")
    env = dict(os.environ)
    env.update({
        "HOME": tmp + "/home", "ZARV_CONFIG_DIR": tmp + "/config", "ZARV_PROJECTS_DIR": tmp + "/projects",
        "GIT_CONFIG_GLOBAL": tmp + "/gitconfig", "GIT_CONFIG_NOSYSTEM": "1",
        "ZARV_CLAUDE_COMMAND": tmp + "/bin/claude", "ZARV_CODEX_COMMAND": tmp + "/bin/none",
        "ZARV_AGY_COMMAND": tmp + "/bin/none",
    })
    for d in ("home", "config", "projects", "bin"):
        os.makedirs(os.path.join(tmp, d))
    with open(tmp + "/gitconfig", "w") as f:
        f.write("[user]\n\tname = b\n\temail = b@b\n[init]\n\tdefaultBranch = main\n")
    with open(tmp + "/config/agent_versions.json", "w") as f:
        json.dump({"claude": "2.1.0"}, f)
    agent = os.path.join(build, "fakes", "host_agent")
    with open(tmp + "/bin/claude", "w") as f:
        f.write("#!/bin/sh\ncase \"$1\" in\n"
                "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                "  auth) printf '%s' '{\"loggedIn\": true}'; exit 0;;\nesac\n"
                "for a in \"$@\"; do [ \"$a\" = --append-system-prompt ] && exec " + agent +
                " stream " + str(lines) + "; done\nexit 0\n")
    os.chmod(tmp + "/bin/claude", 0o755)
    out = subprocess.run([os.path.join(build, "zarv-host"), "project", "new", "bench"], env=env,
                         capture_output=True, text=True, check=True).stdout
    project = json.loads(out.splitlines()[-1])["path"]
    return tmp, env, project


def expected_size(lines):
    return lines * 10 + 4


async def open_ws(port):
    ws = await websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, TOKEN), max_size=None,
                                  ping_interval=None, compression=None)
    await ws.recv()
    await ws.recv()
    return ws


async def client(port, total):
    ws = await open_ws(port)
    await ws.send(json.dumps({"id": "z", "cmd": "start_zuz"}))
    session = None
    while session is None:
        m = await ws.recv()
        if isinstance(m, str):
            m = json.loads(m)
            if m.get("id") == "z":
                if not m["ok"]:
                    raise SystemExit("start_zuz failed: " + m["error"])
                session = m["result"]["session"]
    start = None
    end = 0
    attaches = 0
    # An overflow closes the connection (1013, or dropped mid-write): attach
    # again on a new one,
    # from a fresh history, as the app does.
    while end < total:
        if ws is None:
            ws = await open_ws(port)
        attaches += 1
        await ws.send(json.dumps({"id": "a", "cmd": "attach", "args": {"session": session}}))
        acked = consumed = modes_len = 0
        try:
            while end < total:
                m = await ws.recv()
                if isinstance(m, str):
                    m = json.loads(m)
                    if m["type"] == "history":
                        modes_len = m["modes_len"]
                    continue
                kind, _, offset = struct.unpack(">BIQ", m[:13])
                payload = len(m) - 13
                consumed += payload
                # Acknowledged in steps well inside the window.
                if consumed - acked >= ACK_STEP:
                    acked = consumed
                    await ws.send(json.dumps({"type": "ack", "bytes": acked}))
                if start is None:
                    start = time.monotonic()
                end = max(end, offset + payload - (modes_len if kind == 1 else 0))
        except websockets.ConnectionClosed as e:
            if e.code not in (1013, 1006):
                raise
            ws = None
    seconds = time.monotonic() - start
    await ws.send(json.dumps({"id": "q", "cmd": "quit"}))
    await ws.close()
    return seconds, attaches


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def serve_rate(build, mib):
    lines = lines_for(mib)
    tmp, env, project = setup(build, lines)
    env["ZARV_SERVE_TOKEN"] = TOKEN
    host = subprocess.Popen([os.path.join(build, "zarv-host"), "serve", project], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = json.loads(host.stdout.readline())["port"]
        total = expected_size(lines)
        rss_before = peak_rss_kib(host.pid)
        seconds, attaches = asyncio.run(client(port, total))
        rss = peak_rss_kib(host.pid)
        host.wait(60)
    finally:
        if host.poll() is None:
            host.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    return total, seconds, rss_before, rss, attaches


def raw_rate(mib):
    lines = lines_for(mib)
    tmp = tempfile.mkdtemp(prefix="zarv-bench-raw-")
    path = tmp + "/out"
    with open(path, "wb") as f:
        chunk = bytearray()
        for i in range(lines):
            chunk += b"%09d\n" % i
            if len(chunk) >= 1 << 20:
                f.write(chunk)
                chunk.clear()
        f.write(chunk + b"END\n")
    master, slave = os.openpty()
    tty.setraw(slave)
    start = time.monotonic()
    cat = subprocess.Popen(["cat", path], stdout=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    total = 0
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        total += len(data)
    seconds = time.monotonic() - start
    cat.wait()
    os.close(master)
    shutil.rmtree(tmp, ignore_errors=True)
    return total, seconds


def main():
    build = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    total, seconds, rss_before, rss, attaches = serve_rate(build, mib)
    raw_total, raw_seconds = raw_rate(mib)
    mb = 1e6
    print("zarv serve: %d bytes in %.2f s = %.1f MB/s (host peak RSS %d KiB, %d KiB before attach; %d attach(es))"
          % (total, seconds, total / seconds / mb, rss, rss_before, attaches))
    print("raw pty:    %d bytes in %.2f s = %.1f MB/s" % (raw_total, raw_seconds, raw_total / raw_seconds / mb))
    print("ratio:      %.2f" % ((total / seconds) / (raw_total / raw_seconds)))


if __name__ == "__main__":
    main()
