#!/usr/bin/python3
# The Windows program itself under Wine, as an agent program and the desktop
# app start it: its version, the tool server's handshake and catalogue over
# its standard streams, the command guard, and `serve` with a WebSocket
# client (Debian's python3-websockets) from the port line to `quit`.
#
#   smoke.py INSTALL [LINUX_PROGRAM]
#
# INSTALL is the Windows install folder (resources\host\zarv-host.exe,
# bin\zarv.cmd); LINUX_PROGRAM the Linux build's zarv-host, whose catalogue
# the Windows one must equal (without it, the catalogue is compared with the
# one the Linux tests pin).  Prints one line per check and, last, the count
# line "N passed, N failed"; exits non-zero when a check failed.  Every wait
# is bounded.  `serve` needs a git that a Windows program can start, which
# Wine lacks: it runs only when ZARV_WINE_GIT names one.
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

INSTALL = os.path.abspath(sys.argv[1])
LINUX = sys.argv[2] if len(sys.argv) > 2 else ""
HOST = os.path.join(INSTALL, "resources", "host", "zarv-host.exe")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_START = 120  # seconds: a first start may make the Wine prefix

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print("%s %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)


def wine(args, stdin=b"", env=None, timeout=WINE_START):
    return subprocess.run(["wine", HOST] + args, input=stdin, capture_output=True, env=env, timeout=timeout)


def rpc_lines(*messages):
    return b"".join(json.dumps(m).encode() + b"\n" for m in messages)


def replies(out):
    return [json.loads(line) for line in out.decode("utf-8").splitlines() if line.strip()]


MCP_SESSION = rpc_lines(
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                "clientInfo": {"name": "smoke", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"})


def layout():
    check("layout: resources\\host\\zarv-host.exe", os.path.isfile(HOST), HOST)
    assets = os.path.join(INSTALL, "resources", "host", "zarv", "assets")
    check("layout: the prompt files in resources\\host\\zarv\\assets",
          os.path.isdir(assets) and os.listdir(assets), assets)
    cmd = os.path.join(INSTALL, "bin", "zarv.cmd")
    text = open(cmd, "rb").read() if os.path.isfile(cmd) else b""
    check("layout: bin\\zarv.cmd runs the host with its arguments",
          text == b'@"%~dp0..\\resources\\host\\zarv-host.exe" %*\r\n', repr(text))


def version():
    run = wine(["--version"])
    out = run.stdout.decode("utf-8", "replace")
    expected = open(os.path.join(SOURCE, "src", "version.hpp")).read()
    number = re.search(r'VERSION\s*=\s*"([^"]+)"', expected)
    check("--version", run.returncode == 0 and number and number.group(1) in out,
          "exit %d, %r %r" % (run.returncode, out, run.stderr[-500:]))


def mcp(env, project):
    # A session's tool server: its project has a database file.
    os.makedirs(os.path.join(project, ".zarv"), exist_ok=True)
    open(os.path.join(project, ".zarv", "zarv.db"), "ab").close()
    env = dict(env, ZARV_PROJECT_ROOT=project, ZARV_ROLE="zuz")
    run = wine(["mcp"], stdin=MCP_SESSION, env=env)
    try:
        got = replies(run.stdout)
    except ValueError as e:
        check("mcp: initialize and tools/list", False, "not JSON lines: %s %r" % (e, run.stdout[:500]))
        return
    ok = len(got) == 2 and got[0].get("id") == 1 and "serverInfo" in got[0].get("result", {})
    check("mcp: initialize", ok, repr(got[:1]) + repr(run.stderr[-500:]))
    tools = got[1]["result"]["tools"] if len(got) == 2 and "result" in got[1] else None
    check("mcp: tools/list", tools, repr(got[1:]))
    if not tools:
        return
    if LINUX and os.path.exists(LINUX):
        linux = subprocess.run([LINUX, "mcp"], input=MCP_SESSION, capture_output=True, env=env, timeout=60)
        expected = replies(linux.stdout)
        check("mcp: the same catalogue and instructions as the Linux program",
              got[1] == expected[1] and got[0]["result"].get("instructions") ==
              expected[0]["result"].get("instructions"), "differs from %s" % LINUX)
    else:
        golden = json.load(open(os.path.join(SOURCE, "tests", "mcp", "mcp_server_tools.json")))
        names = [t["name"] for t in golden["tools"]]
        check("mcp: the catalogue's tools as the Linux tests pin them",
              all(t["name"] in names and t == golden["tools"][names.index(t["name"])] for t in tools),
              "differs from tests/mcp/mcp_server_tools.json")


def guard():
    refused = json.dumps({"tool_input": {"command": "sqlite3 .zarv/zarv.db .tables"}}).encode()
    run = wine(["guard", "claude"], stdin=refused)
    check("guard claude: a command on the project database is refused",
          run.returncode == 2 and b".zarv/zarv.db is zarv's own database" in run.stderr,
          "exit %d, %r" % (run.returncode, run.stderr[-500:]))
    fine = json.dumps({"tool_input": {"command": "grep -rn zarv.db docs"}}).encode()
    run = wine(["guard", "claude"], stdin=fine)
    check("guard claude: another command passes", run.returncode == 0 and run.stderr == b"",
          "exit %d, %r" % (run.returncode, run.stderr[-500:]))


async def hello_and_quit(port, token):
    uri = "ws://127.0.0.1:%d/app?token=%s" % (port, token)
    async with websockets.connect(uri, open_timeout=60, ping_interval=None, max_size=None) as ws:
        hello = json.loads(await asyncio.wait_for(ws.recv(), 60))
        await ws.send(json.dumps({"id": "q", "cmd": "quit"}))
        reply = None
        try:
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 60))
                if message.get("type") == "reply" and message.get("id") == "q":
                    reply = message
        except websockets.ConnectionClosed:
            pass
        return hello, reply


def serve(env, project):
    token = "smoke-token"
    env = dict(env, ZARV_SERVE_TOKEN=token)
    err = open(os.path.join(project, "..", "serve-err.txt"), "wb")
    proc = subprocess.Popen(["wine", HOST, "serve", project], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=err, env=env)
    try:
        line = b""
        deadline = time.monotonic() + WINE_START
        os.set_blocking(proc.stdout.fileno(), False)
        while b"\n" not in line and time.monotonic() < deadline and proc.poll() is None:
            chunk = proc.stdout.read()
            if chunk:
                line += chunk
            else:
                time.sleep(0.05)
        port = None
        try:
            port = json.loads(line.split(b"\n")[0])["port"]
        except (ValueError, KeyError, IndexError):
            pass
        check("serve: the port line", isinstance(port, int), "%r (exit %s)" % (line, proc.poll()))
        if not isinstance(port, int):
            return
        hello, reply = asyncio.run(hello_and_quit(port, token))
        check("serve: a WebSocket client's hello", hello.get("type") == "hello", repr(hello))
        check("serve: quit is answered", reply is not None and reply.get("ok") is True, repr(reply))
        try:
            code = proc.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        check("serve: the program ends after quit", code == 0, "exit %r" % code)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        err.close()
        text = open(os.path.join(project, "..", "serve-err.txt"), "rb").read()
        if text:
            print("serve's standard error:\n" + text.decode("utf-8", "replace"), flush=True)


def main():
    work = tempfile.mkdtemp(prefix="zarv-smoke-")
    try:
        home = os.path.join(work, "home")
        project = os.path.join(work, "project")
        os.makedirs(home)
        os.makedirs(project)
        env = dict(os.environ, USERPROFILE="Z:" + home.replace("/", "\\"), HOME=home,
                   ZARV_CONFIG_DIR=os.path.join(home, "config"), ZARV_PROJECTS_DIR=os.path.join(home, "zarv"),
                   ZARV_CLAUDE_COMMAND="missing-claude", ZARV_CODEX_COMMAND="missing-codex",
                   ZARV_AGY_COMMAND="missing-agy", WINEDEBUG="-all")
        for name in ("ZARV_ROLE", "ZARV_TASK_ID", "ZARV_PROJECT_ROOT", "ZARV_SESSION_ID"):
            env.pop(name, None)
        layout()
        version()
        mcp(env, os.path.join(work, "mcp-project"))
        guard()
        # The host runs git from its first step on (the start-up repair),
        # and Wine has no Git for Windows.  Debian's git, which Wine starts
        # as a program of this machine under the name git.exe, does not
        # serve: Wine gives no Windows process for it, so it cannot join a
        # job ("Invalid handle").  ZARV_WINE_GIT names a git.exe that a
        # Windows program can start, where one is at hand.
        git = os.environ.get("ZARV_WINE_GIT", "")
        if git:
            env["WINEPATH"] = os.path.dirname(git)
            made = subprocess.run(["git", "init", "-q", "-b", "main", project], capture_output=True)
            serve(env, project) if made.returncode == 0 else check("serve: a project", False, made.stderr)
        else:
            print("skip serve: it runs git at its start, and Wine has no git that a Windows program can "
                  "start (set ZARV_WINE_GIT to a Windows git.exe)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    passed = sum(results)
    failed = len(results) - passed
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
