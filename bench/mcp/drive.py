"""Times secrets_request round trips on one running server, one key and four
keys in one call taken in turns, and writes them as JSON (bench/mcp/run calls
this and prints the table)."""
import io
import json
import subprocess
import sys
import time

program, calls, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]

server = subprocess.Popen([program, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, bufsize=0)
# Read through a buffer: the unbuffered pipe's readline takes one byte per
# system call, which would time the client's reading rather than the server.
answers = io.BufferedReader(server.stdout, 1 << 16)


def ask(message):
    server.stdin.write((json.dumps(message) + "\n").encode())
    line = answers.readline()
    if not line:
        sys.exit("bench/mcp: the server stopped")
    return json.loads(line)


def request(names):
    return {"name": "secrets_request", "arguments": {"secrets": [{"name": n} for n in names]}}


ask({"jsonrpc": "2.0", "id": 0, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "clientInfo": {"name": "bench"}, "capabilities": {}}})
server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
one = request(["BENCH_KEY_0000"])
four = request([f"BENCH_KEY_{i:04d}" for i in range(4)])

times = {"one": [], "four": []}
next_id = 1
for i in range(calls):
    # Taken in turns, so that whatever else the machine does weighs on both.
    for kind, params in (("one", one), ("four", four)) if i % 2 == 0 else (("four", four), ("one", one)):
        start = time.perf_counter()
        answer = ask({"jsonrpc": "2.0", "id": next_id, "method": "tools/call", "params": params})
        times[kind].append((time.perf_counter() - start) * 1000)
        next_id += 1
        result = answer["result"]
        if result["isError"] or any(r["status"] != "injected"
                                    for r in result["structuredContent"]["results"]):
            sys.exit("bench/mcp: a key was not delivered: " + json.dumps(result))
server.stdin.close()
server.wait()
with open(out, "w") as f:
    json.dump(times, f)
