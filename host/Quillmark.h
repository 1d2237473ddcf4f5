// Quillmark: the service host. Start-up in its fixed order, the main loop,
// and the shutdown tail that stops the listeners.
//
// State owned here (Quillmark.cpp; main thread only): the listening ports
// and the six daemons. The parts the other units use have their own
// headers: the listeners (host/Listeners.h) and the main-thread hand-off
// with the shutdown signal (host/MainThread.h).
#pragma once

#include "host/Listeners.h"
#include "host/MainThread.h"

// The whole process: start-up, main loop, shutdown tail. Returns the exit
// status (0, 1 or 2). The arguments are not read. Main thread only.
int QuillmarkMain(int argc, char** argv);
