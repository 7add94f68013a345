"""Times secrets_request round trips on one running server and compares
them with the hyperfine figures of `need` (bench/mcp/run calls this)."""
import json
import statistics
import subprocess
import sys
import time

program, calls, need_json = sys.argv[1], int(sys.argv[2]), sys.argv[3]

server = subprocess.Popen([program, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, bufsize=0)


def ask(message):
    server.stdin.write((json.dumps(message) + "\n").encode())
    line = server.stdout.readline()
    if not line:
        sys.exit("bench/mcp: the server stopped")
    return json.loads(line)


ask({"jsonrpc": "2.0", "id": 0, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "clientInfo": {"name": "bench"}, "capabilities": {}}})
server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
request = {"name": "secrets_request", "arguments": {"secrets": [{"name": "BENCH_KEY_0000"}]}}

times = []
for i in range(1, calls + 1):
    start = time.perf_counter()
    answer = ask({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": request})
    times.append((time.perf_counter() - start) * 1000)
    result = answer["result"]
    if result["isError"] or result["structuredContent"]["results"][0]["status"] != "injected":
        sys.exit("bench/mcp: the key was not delivered: " + json.dumps(result))
server.stdin.close()
server.wait()

need = json.load(open(need_json))["results"][0]
need_median = statistics.median(need["times"]) * 1000
median = statistics.median(times)
p99 = sorted(times)[max(0, int(len(times) * 0.99) - 1)]
window = max(1, min(100, len(times) // 4))
first, last = statistics.median(times[:window]), statistics.median(times[-window:])

rows = [
    ("secrets_request round trip, median", median, f"need: {need_median:.2f} ms", median < need_median),
    ("secrets_request round trip, p99", p99, "", None),
    (f"first {window} calls, median", first, "", None),
    (f"last {window} calls, median", last, f"first {window} x1.25 +0.5: {first * 1.25 + 0.5:.2f} ms",
     last <= first * 1.25 + 0.5),
]
missed = False
print(f"{'measure':<40} {'ms':>9}   {'held against':<36} verdict")
for name, ms, floor, ok in rows:
    verdict = "" if ok is None else ("ok" if ok else "MISSED")
    missed = missed or ok is False
    print(f"{name:<40} {ms:>9.2f}   {floor:<36} {verdict}")
print(f"({len(times)} calls on one server; need: {len(need['times'])} runs)")
sys.exit(1 if missed else 0)
