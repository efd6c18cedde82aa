"""What every command in sim/bin shares: loading the scenario, the scenario's per-command
overrides, line output that survives a closed pipe, and waiting for a stop signal."""

import os
import signal
import sys
import time

from . import scenario

STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def say(text="", stream=None):
    """Print one line and flush it, so a reader on a pipe sees it at once."""
    stream = stream or sys.stdout
    stream.write(text + "\n")
    stream.flush()


def warn(text):
    say(text, sys.stderr)


def _write_raw(stream, text):
    if text:
        stream.flush()
        stream.buffer.write(text.encode("utf-8", "surrogateescape"))
        stream.buffer.flush()


def run(name, body):
    """Runs body(scn, args) as the command `name` and exits with its status (an int).

    A broken scenario is reported on standard error with status 2, before anything else."""
    try:
        scn = scenario.load()
    except scenario.ScenarioError as err:
        warn(f"{name}: {err}")
        sys.exit(2)
    overrides = scenario.command_overrides(scn, name)
    try:
        if overrides["delay"]:
            time.sleep(overrides["delay"])
        status = body(scn, sys.argv[1:])
        _write_raw(sys.stdout, overrides["stdout"])
        _write_raw(sys.stderr, overrides["stderr"])
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away; nothing more can be said. Keep Python from complaining at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    except KeyboardInterrupt:
        status = 128 + signal.SIGINT
    if overrides["exit_code"] is not None:
        status = overrides["exit_code"]
    sys.exit(status & 0xFF)


def block_stop_signals():
    """Holds SIGTERM and SIGINT as pending for `wait_for_stop`; call before starting threads,
    which inherit the mask."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def wait_for_stop(finished=lambda: False, poll=0.2):
    """Waits for SIGTERM or SIGINT and returns it, or returns None once finished() is true."""
    while not finished():
        info = signal.sigtimedwait(STOP_SIGNALS, poll)
        if info is not None:
            return info.si_signo
    return None


def die_by(sig):
    """Ends the process by `sig` itself, so the parent sees a signal death, not an exit code."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {sig})
    os.kill(os.getpid(), sig)
    time.sleep(5)                   # the signal arrives before this ends
    os._exit(128 + sig)
