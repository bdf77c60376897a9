// The record that hands one accepted connection to its thread.
#ifndef KELVRA_SERVICE_CLIENT_TASK_H_
#define KELVRA_SERVICE_CLIENT_TASK_H_

#include <JavaScriptCore/JSBase.h>
#include <stdint.h>

// Allocated with malloc by the accept loop, filled completely before the
// connection thread starts; from then on owned by that thread, whose
// handleClient closes `socket` and frees the record.
struct ClientTask {
  int32_t socket;
  JSGlobalContextRef context;  // the one shared context; never released
};

#endif  // KELVRA_SERVICE_CLIENT_TASK_H_
