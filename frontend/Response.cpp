// Response: the preflight and call answers with their fixed header sets
// (contract in frontend/Response.h).
#include "frontend/Response.h"

#include <strings.h>
#include <cstring>
#include <string>

#include "frontend/RequestRecord.h"
#include "map/JsonMap.h"
#include "util/Console.h"
#include "util/Memory.h"
#include "util/Text.h"

enum MHD_Result set_response(struct MHD_Connection* connection,
                             struct connection_info_struct* record, bool preflight) {
    if (connection == nullptr || record == nullptr) return MHD_NO;
    struct MHD_Response* response = nullptr;
    if (preflight) {
        response =
            MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    } else {
        if (record->answer_map == nullptr) return MHD_NO;
        std::string body = getQuillmarkMapString(*record->answer_map, true);
        response = MHD_create_response_from_buffer(body.size(), &body[0], MHD_RESPMEM_MUST_COPY);
        // The library holds its own copy now; the answer may carry values a
        // page asked for, so the service's copy does not linger in the heap.
        secureWipe(&body[0], body.size());
    }
    if (response == nullptr) return MHD_NO;

    if (record->origin && record->origin->compare(0, 4, "http") == 0) {
        MHD_add_response_header(response, "Access-Control-Allow-Origin", record->origin->c_str());
    }
    const char* connectionHeader =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Connection");
    if (connectionHeader != nullptr && strcasecmp(connectionHeader, "keep-alive") == 0) {
        MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
    }
    if (preflight) {
        MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
        MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
        MHD_add_response_header(response, "Access-Control-Max-Age", "30");
    } else {
        MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    }
    enum MHD_Result queued =
        MHD_queue_response(connection, preflight ? MHD_HTTP_NO_CONTENT : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}
