"""The peer of the live-log benchmark: a straightforward Python reader doing the reader's work
(pipe, readline, decode with replacement, a bounded deque under a lock, run.log written and
flushed per line, the found-ad pattern). Prints "python reader: LINES lines in SECONDS s".

  python_reader.py RUN_LOG PRODUCER [ARGS...]
"""
import collections
import re
import subprocess
import sys
import threading
import time

AD_FOUND_RE = re.compile(r">>>\s*TAVRO AD:")


def main():
    run_log_path, command = sys.argv[1], sys.argv[2:]
    log = collections.deque(maxlen=8000)
    lock = threading.Lock()
    index = 0
    ads = 0
    started = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with open(run_log_path, "a", encoding="utf-8") as run_log:
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            with lock:
                index += 1
                log.append({"i": index, "t": time.time(), "src": "tool", "text": line})
            run_log.write(line + "\n")
            run_log.flush()
            if AD_FOUND_RE.search(line):
                ads += 1
    proc.wait()
    elapsed = time.perf_counter() - started
    print(f"python reader: {index} lines in {elapsed:.3f} s ({ads} ads)", flush=True)


if __name__ == "__main__":
    main()
