// Response: turns a request's outcome into an HTTP response and queues it.
// The only place where the service writes HTTP headers. Runs on the calling
// listener's thread and uses only that request's record and connection.
#pragma once

#include <microhttpd.h>

struct connection_info_struct;

// Queues the preflight answer (204, empty body) or the call answer (200, the
// answer map as JSON with Base64 values). MHD_NO when nothing was queued.
enum MHD_Result set_response(struct MHD_Connection* connection,
                             struct connection_info_struct* record, bool preflight);
