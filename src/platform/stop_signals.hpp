// SIGINT and SIGTERM end the program through its window, in both window backends. The first one
// only writes a byte to a pipe that the window's event loop watches; the window then closes the
// ordinary way and the shutdown runs. A further signal, or one that arrives once the window has
// begun closing, ends the process at once with 128 + the signal: a shutdown that hangs must not
// leave the user reaching for kill -9.
#pragma once

namespace tavro {

// Installs the handlers (once) and answers the pipe's read end, where each first signal leaves
// one byte; -1 when no pipe could be made, and the signals then keep their default.
int watch_stop_signals();

// The ordinary shutdown has begun: from now on a stop signal ends the process at once.
void mark_stopping();

}  // namespace tavro
