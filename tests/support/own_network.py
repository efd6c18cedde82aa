#!/usr/bin/env python3
"""Runs a test as the first process of network and process namespaces of its own.

    unshare --net --pid --fork --kill-child --mount-proc python3 own_network.py COMMAND…

The simulated phone listens on the phone's fixed ports (8100/9100) and the program finds the
rig's forwards and launches by listing processes, so two such tests on one machine would see
each other's. Inside their own namespaces each test has a loopback of its own (brought up here)
and sees only its own processes: they run side by side, and beside a demo or a panel already
running on the machine.

As the namespace's first process this script is also its init: it reaps every orphan (a
stand-in whose parent ended before it), so no finished process lingers as a zombie that a test
would take for a running one, and it passes the signals a test runner sends on to the test.
When it ends, the kernel ends whatever is left in the namespace.
"""
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH14x"


def bring_up_loopback():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack(IFREQ, b"lo", 0)
        flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: own_network.py COMMAND [ARGUMENT…]")
    bring_up_loopback()
    test = subprocess.Popen(sys.argv[1:])
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda n, _frame: test.send_signal(n))
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == test.pid:
            code = os.waitstatus_to_exitcode(status)
            sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
