// Signals: turns SIGTERM and SIGINT into a stop request that the main loop
// carries out with the service's own shutdown (QuillmarkFinal), so that a
// stop by the session manager or by Ctrl-C releases every adapter and removes
// every per-session copy instead of killing the process on the spot.
//
// State owned here: the stop flag (set by the signal handler, read by the
// main loop) and the main loop's wake-up pipe (written by the handler and by
// wakeMainLoop, read only by waitMainLoop). Both are created once by
// installStopSignals and live until the process ends.
//
// Thread rule: installStopSignals runs once on the main thread before any
// listener starts. The handler runs on whichever thread the kernel picks and
// does nothing but store the flag and write one byte to the pipe, both
// async-signal-safe. waitMainLoop is for the main thread only; stopRequested
// and wakeMainLoop may be called from any thread (wakeMainLoop also from a
// signal handler). Nothing here calls back into the host: the main loop asks.
#pragma once

// Installs the handler for SIGTERM and SIGINT and creates the wake-up pipe.
// Each handler is reset by its first delivery, so a second signal of the same
// kind ends the process the default way when a shutdown hangs. False (and no
// handler installed: the signals keep their default action) when the pipe
// cannot be created or the handler cannot be installed.
bool installStopSignals();

// True once SIGTERM or SIGINT has been received.
bool stopRequested();

// Name of the first stop signal received ("SIGTERM" or "SIGINT"), or "" when
// none has been.
const char* stopSignalName();

// Main thread only: sleeps until the wake-up pipe is written or the duration
// (milliseconds) has passed. True when woken, false after the full duration.
// Without a pipe it is a plain sleep of the full duration.
bool waitMainLoop(int milliseconds);

// Wakes a waitMainLoop in progress, or makes the next one return at once.
void wakeMainLoop();
