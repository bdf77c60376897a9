// Serving one accepted connection: reading the request, the log entry, and
// the one reply it gets (or none).
#ifndef KELVRA_SERVICE_HANDLER_H_
#define KELVRA_SERVICE_HANDLER_H_

#include "client_task.h"

// Serves the connection of `task` from its first byte to its close: reads
// the request, writes one "Request: ..." entry to standard output, writes at
// most one reply, then closes task->socket and frees `task` (it must come
// from malloc). Never ends the process. Safe to run on any number of threads
// at once; all of them share task->context through the engine's lock.
void handleClient(ClientTask* task);

#endif  // KELVRA_SERVICE_HANDLER_H_
