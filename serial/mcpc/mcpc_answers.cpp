// The answer routines of the three MCPC link requests: what an answered
// (or unanswered) request leaves in the function's link state. Each runs on
// the path that claimed the request's waiter and ends by dropping the
// waiter's reference.
#include "serial/mcpc/mcpc_link.h"

namespace {

VORNCDC_MCPC_REQUEST *RequestOf(VORNCDC_NOTIFICATION_WAIT *wait) {
    return CONTAINING_RECORD(wait, VORNCDC_MCPC_REQUEST, Wait);
}

}  // namespace

void VORNCDC_McpcLinkAnswered(VORNCDC_FUNCTION *function, VORNCDC_NOTIFICATION_WAIT *wait) {
    VORNCDC_MCPC_REQUEST *request = RequestOf(wait);
    if (wait->Status == STATUS_SUCCESS) {
        function->ActiveLink = request->Value;
        function->LinkActive = 1;
    }
    VORNCDC_ReleaseMcpcRequest(request, FALSE);
}

void VORNCDC_McpcTakeAnswered(VORNCDC_FUNCTION *function, VORNCDC_NOTIFICATION_WAIT *wait) {
    VORNCDC_MCPC_REQUEST *request = RequestOf(wait);
    if (wait->Status == STATUS_SUCCESS) {
        function->GrantedLink = (UCHAR)request->Value;
        function->LinkGranted = 1;
    }
    VORNCDC_ReleaseMcpcRequest(request, FALSE);
}

// The device lets the link go whether or not it confirms.
void VORNCDC_McpcReleaseAnswered(VORNCDC_FUNCTION *function, VORNCDC_NOTIFICATION_WAIT *wait) {
    function->LinkGranted = 0;
    function->GrantedLink = 0;
    function->LinkActive = 0;
    VORNCDC_ReleaseMcpcRequest(RequestOf(wait), FALSE);
}
