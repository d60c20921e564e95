// The driver: carries one session through its run (fill, the selected
// tests, deletion) on the session's own thread.
#ifndef KESTRUM_SRC_DRIVER_H_
#define KESTRUM_SRC_DRIVER_H_

// The body of a session's thread; `arg` is its bench_session, whose settings
// are in place. Returns once the run has ended and its state is published.
void bench_thread(void* arg);

#endif  // KESTRUM_SRC_DRIVER_H_
