#pragma once

// The thread that host-server waits started by API functions run on (a
// Space's creation, a join's or restore's version ping, a kick's removal
// at the hosts): the engine's synchronous calls, unchanged, wait there in
// nested loops of that thread while the main thread goes on serving. One
// thread, items in the order queued; started on first use, stopped with the
// application object. Main thread.

class CWorkThread;

CWorkThread *kmHostWorkThread();
// Stops the thread (what has not started is dropped); the next use starts
// a new one. Tests call it between fixtures.
void kmStopHostWorkThread();
