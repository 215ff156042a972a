#!/usr/bin/python3
# A desktop-app stand-in for the host server's tests, on Debian's
# python3-websockets: a WebSocket client that is not the server's own code.
#
#   ws_client.py SCENARIO PORT TOKEN [ARG]
#
# Each scenario drives one connection pattern and prints one JSON line with
# what it saw; the test asserts on it.
#
#   handshake          tries the token and Origin cases of ARG (a JSON file)
#   commands           sends the messages of ARG (a JSON file) on one
#                      connection, then a sentinel, and reports every reply
#   summon_attach      summons task ARG's worker (a fake printing numbered
#                      lines), attaches twice at once, rebuilds the stream from
#                      the history and live frames while acknowledging, then
#                      detaches
#   quit               sends quit and reports the reply and the close
#   withhold           attaches session ARG and never acknowledges: the
#                      payload received and the close
#   listen             collects messages until the connection closes or ARG
#                      notices arrived
#   task_flow          the operator's path with one task, within ARG seconds:
#                      waits for Claude Code's self-test to pass, starts ZUZ,
#                      waits for the card ZUZ makes, holds it for approval,
#                      summons it, waits until it waits for approval (after
#                      QA), approves it and waits until it is done; reports
#                      the replies, the notices and where it stopped
import asyncio
import json
import struct
import sys
import time
import urllib.parse

import websockets

OPEN_TIMEOUT = 10


def uri(port, query):
    return "ws://127.0.0.1:%d/app%s" % (port, ("?" + query) if query is not None else "")


async def connect(port, query, origin=None, headers=None):
    return await websockets.connect(
        uri(port, query), origin=origin, extra_headers=headers or [], max_size=None,
        ping_interval=None, open_timeout=OPEN_TIMEOUT, compression=None)


def token_query(token):
    return "token=" + urllib.parse.quote_plus(token)


async def recv(ws, timeout):
    return await asyncio.wait_for(ws.recv(), timeout)


def frame(data):
    kind, session, offset = struct.unpack(">BIQ", data[:13])
    return kind, session, offset, data[13:]


async def handshake(port, token, cases_file):
    with open(cases_file) as f:
        cases = json.load(f)
    out = []
    for case in cases:
        query = case.get("query")
        headers = case.get("headers") or []
        result = {"messages": [], "close": None}
        try:
            ws = await connect(port, query, case.get("origin"), [tuple(h) for h in headers])
        except Exception as e:  # refused at the HTTP level
            result["error"] = repr(e)
            out.append(result)
            continue
        try:
            # A command sent at once is answered after hello and state.
            await ws.send(json.dumps({"id": 1, "cmd": "detach", "args": {"session": 1}}))
            while len(result["messages"]) < 3:
                message = json.loads(await recv(ws, 10))
                result["messages"].append(message.get("type"))
        except websockets.ConnectionClosed as e:
            result["close"] = [e.code, e.reason]
        except asyncio.TimeoutError:
            result["timeout"] = True
        await ws.close()
        out.append(result)
    return out


async def commands(port, token, messages_file):
    with open(messages_file) as f:
        messages = json.load(f)
    ws = await connect(port, token_query(token))
    for message in messages:
        await ws.send(message if isinstance(message, str) else json.dumps(message))
    await ws.send(json.dumps({"id": "sentinel", "cmd": "detach", "args": {"session": 0}}))
    # Every message with an id is answered, some after the sentinel (their
    # work runs on other threads); those without are never answered.
    expected = sum(1 for m in messages
                   if isinstance(m, dict) and m.get("id") is not None and m.get("type") != "ack")
    replies = []
    sentinel = False
    while not sentinel or len(replies) < expected:
        try:
            message = json.loads(await recv(ws, 20))
        except asyncio.TimeoutError:
            break
        if message["type"] != "reply":
            continue
        if message["id"] == "sentinel":
            sentinel = True
            continue
        replies.append(message)
    # Nothing more may come: a reply to a message without an id would.
    try:
        while True:
            message = json.loads(await recv(ws, 0.3))
            if message["type"] == "reply":
                replies.append(message)
    except asyncio.TimeoutError:
        pass
    await ws.close()
    return {"replies": replies}


def expected_stream(lines):
    return b"".join(b"%09d\n" % i for i in range(lines)) + b"END\n"


async def summon_attach(port, token, task, lines):
    ws = await connect(port, token_query(token))
    assert json.loads(await recv(ws, 10))["type"] == "hello"
    assert json.loads(await recv(ws, 10))["type"] == "state"
    await ws.send(json.dumps({"id": "s", "cmd": "summon", "args": {"task": task}}))
    before = []
    last_state = None
    while True:
        message = await recv(ws, 30)
        if isinstance(message, bytes):
            continue
        message = json.loads(message)
        if message["type"] == "reply" and message["id"] == "s":
            summon = message
            break
        before.append(message["type"])
        if message["type"] == "state":
            last_state = message["state"]
    result = {"summon": summon, "before_reply": before, "state_before_reply": last_state}
    if not summon["ok"]:
        return result
    session = summon["result"]["session"]
    await ws.send(json.dumps({"id": "a1", "cmd": "attach", "args": {"session": session}}))
    await ws.send(json.dumps({"id": "a2", "cmd": "attach", "args": {"session": session}}))
    expected = expected_stream(lines)
    result.update({"session": session, "histories": 0, "gaps": 0, "mismatches": 0, "reattached": 0})
    replies = {}
    received = 0
    deadline = time.monotonic() + 60
    # An output overflow closes the connection rather than leave a gap (the
    # host may fall behind a fast agent on a busy machine): attach again on a
    # new connection, as the app does, and go on from its fresh history.
    while received < len(expected) and time.monotonic() < deadline:
        stream = None
        dropped = None
        pending_history = None
        acked = 0
        try:
            while received < len(expected) and time.monotonic() < deadline:
                try:
                    message = await recv(ws, 20)
                except asyncio.TimeoutError:
                    result["timeout"] = True
                    deadline = 0
                    break
                if isinstance(message, bytes):
                    kind, sid, offset, payload = frame(message)
                    acked += len(payload)
                    await ws.send(json.dumps({"type": "ack", "bytes": acked}))
                    if sid != session:
                        continue
                    if kind == 1:
                        payload = payload[pending_history["modes_len"]:]
                        if offset != pending_history["dropped"]:
                            result["gaps"] += 1
                        dropped = offset
                        stream = bytearray()
                    elif stream is None:
                        continue
                    elif offset != dropped + len(stream):
                        result["gaps"] += 1
                    at = dropped + len(stream)
                    if bytes(payload) != expected[at:at + len(payload)]:
                        result["mismatches"] += 1
                    stream += payload
                    received = max(received, dropped + len(stream))
                    continue
                message = json.loads(message)
                if message["type"] == "history":
                    result["histories"] += 1
                    pending_history = message
                elif message["type"] == "reply":
                    replies[message["id"]] = message
        except websockets.ConnectionClosed as e:
            if e.code not in (1013, 1006):
                raise
            result["reattached"] += 1
            result["overflow_close"] = [e.code, e.reason]
            ws = await connect(port, token_query(token))
            await ws.send(json.dumps({"id": "again", "cmd": "attach", "args": {"session": session}}))
    result.update({
        "a1": replies.get("a1"), "a2": replies.get("a2"), "replies": replies, "received": received,
        "expected": len(expected),
        "stream_ok": result["mismatches"] == 0 and result["gaps"] == 0 and received == len(expected),
    })
    await ws.send(json.dumps({"id": "d", "cmd": "detach", "args": {"session": session}}))
    after = 0
    # Until the detach is answered and then half a second passes quietly.
    give_up = time.monotonic() + 20
    while time.monotonic() < give_up:
        try:
            message = await recv(ws, 0.5)
        except asyncio.TimeoutError:
            if "detach" in result:
                break
            continue
        if isinstance(message, bytes):
            after += 1
        elif json.loads(message).get("id") == "d":
            result["detach"] = json.loads(message)
            after = 0
    result["frames_after_detach"] = after
    await ws.close()
    return result


async def quit_(port, token):
    ws = await connect(port, token_query(token))
    await ws.send(json.dumps({"id": "q", "cmd": "quit"}))
    result = {"reply": None, "close": None}
    try:
        while True:
            message = json.loads(await recv(ws, 30))
            if message["type"] == "reply" and message["id"] == "q":
                result["reply"] = message
    except websockets.ConnectionClosed as e:
        result["close"] = [e.code, e.reason]
    return result


async def withhold(port, token, session):
    ws = await connect(port, token_query(token))
    await ws.send(json.dumps({"id": "a", "cmd": "attach", "args": {"session": session}}))
    result = {"payload": 0, "frames": 0, "close": None, "reply": None}
    start = time.monotonic()
    try:
        while True:
            message = await recv(ws, 60)
            if isinstance(message, bytes):
                result["frames"] += 1
                result["payload"] += len(frame(message)[3])
            else:
                message = json.loads(message)
                if message["type"] == "reply":
                    result["reply"] = message
    except websockets.ConnectionClosed as e:
        result["close"] = [e.code, e.reason]
    result["seconds"] = time.monotonic() - start
    return result


async def listen(port, token, count):
    ws = await connect(port, token_query(token))
    result = {"notices": [], "close": None}
    try:
        while len(result["notices"]) < count:
            message = json.loads(await recv(ws, 30))
            if message["type"] == "notice":
                result["notices"].append(message)
    except websockets.ConnectionClosed as e:
        result["close"] = [e.code, e.reason]
    await ws.close()
    return result


class FlowFailed(Exception):
    pass


async def task_flow(port, token, seconds):
    deadline = time.monotonic() + seconds
    ws = await connect(port, token_query(token))
    result = {"replies": {}, "notices": [], "selftest": None, "failed_at": None, "state": None}
    flow = {"state": None, "ids": 0}

    async def take():
        left = deadline - time.monotonic()
        if left <= 0:
            raise asyncio.TimeoutError()
        message = await recv(ws, left)
        if isinstance(message, bytes):
            return None
        message = json.loads(message)
        if message["type"] == "state":
            flow["state"] = message["state"]
            result["state"] = message["state"]
        elif message["type"] == "notice":
            result["notices"].append(message["text"])
        return message

    async def until(what, test):
        # `test` sees the latest state, then each new message with the state
        # as it stands; the first answer other than None ends the wait.
        answer = test(None, flow["state"])
        if answer is not None:
            return answer
        while True:
            try:
                message = await take()
            except asyncio.TimeoutError:
                raise FlowFailed(what)
            answer = test(message, flow["state"])
            if answer is not None:
                return answer

    async def command(cmd, args=None):
        flow["ids"] += 1
        mid = "%s-%d" % (cmd, flow["ids"])
        message = {"id": mid, "cmd": cmd}
        if args is not None:
            message["args"] = args
        await ws.send(json.dumps(message))
        reply = await until("the reply to " + cmd, lambda m, s: m if m and m["type"] == "reply" and m["id"] == mid else None)
        result["replies"][cmd] = reply
        if not reply["ok"]:
            raise FlowFailed(cmd + " was refused")
        return reply["result"]

    def selftest_of(state):
        for item in (state or {}).get("selftest", []):
            if item.get("cli") == "claude" and item.get("status") in ("passed", "failed", "inconclusive"):
                return item
        return None

    def task_of(state, task):
        for item in (state or {}).get("tasks", []):
            if item["id"] == task:
                return item
        return None

    try:
        await until("hello", lambda m, s: m if m and m["type"] == "hello" else None)
        await until("the first state", lambda m, s: s)
        result["selftest"] = await until("the end of Claude Code's self-test", lambda m, s: selftest_of(s))
        if result["selftest"]["status"] != "passed":
            raise FlowFailed("Claude Code's self-test")
        await command("start_zuz")
        task = await until("the card ZUZ creates",
                           lambda m, s: s["tasks"][0]["id"] if s and s.get("tasks") else None)
        result["task"] = task
        await command("set_wait", {"task": task, "on": True})
        await command("summon", {"task": task})
        await until("the task to wait for approval after QA",
                    lambda m, s: True if m and m["type"] == "notice" and m.get("task") == task
                    and m["text"].endswith(": waiting for your approval") else None)
        result["before_approve"] = task_of(flow["state"], task)
        await command("approve", {"task": task})
        await until("the task to leave the open tasks",
                    lambda m, s: True if s is not None and task_of(s, task) is None else None)
    except FlowFailed as e:
        result["failed_at"] = str(e)
    await ws.close()
    return result


def main():
    scenario, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    arg = sys.argv[4] if len(sys.argv) > 4 else None
    if scenario == "handshake":
        out = handshake(port, token, arg)
    elif scenario == "commands":
        out = commands(port, token, arg)
    elif scenario == "summon_attach":
        out = summon_attach(port, token, int(arg), int(sys.argv[5]))
    elif scenario == "quit":
        out = quit_(port, token)
    elif scenario == "withhold":
        out = withhold(port, token, int(arg))
    elif scenario == "listen":
        out = listen(port, token, int(arg))
    elif scenario == "task_flow":
        out = task_flow(port, token, float(arg))
    else:
        sys.exit("unknown scenario " + scenario)
    print(json.dumps(asyncio.run(out)))


if __name__ == "__main__":
    main()
