#!/usr/bin/env python3
"""A tool that will not stop politely: it ignores SIGINT and SIGTERM, starts a grandchild (left
in the tool's process group) that ignores them too, and both sleep until killed. Its first
line names both process ids:

  stubborn tool: pid 1234, grandchild pid 1235
"""
import os
import signal
import subprocess
import sys
import time


def sleep_forever():
    while True:
        time.sleep(3600)


def main():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if sys.argv[1:2] == ["--grandchild"]:
        sleep_forever()
    # Ignored signals stay ignored across exec, so the grandchild inherits the deafness.
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--grandchild"])
    print(f"stubborn tool: pid {os.getpid()}, grandchild pid {child.pid}", flush=True)
    sleep_forever()


if __name__ == "__main__":
    main()
