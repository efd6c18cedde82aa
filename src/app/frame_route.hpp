// GET /frame?after=N[&phone=ID]: phone ID's (phone 1's without it) newest preview picture as
// image bytes, served the same by both front doors (tavro-serve once the caller has proven the
// token, the window through its own scheme, where only the page can ask). Each phone numbers its
// own pictures.
//   200  the picture, as image/jpeg (the stream's) or image/png (a screenshot), with X-Frame-Seq
//        (its number, to pass back as `after`), X-Frame-Source ("stream" or "screenshot") and
//        X-Frame-Rate (the stream's pictures per second, to a tenth; 0 for a screenshot)
//   204  no picture newer than `after` came within the wait (about a second); X-Frame-Seq is
//        the newest number given, X-Frame-Source the source waited on
//   400  `after` is not a whole number, 0 or more
//   404  `phone` names no listed phone, in words ("There is no phone 7.")
//   503  no picture, and why in words (text/plain), with X-Frame-Source the source that failed
// Nothing of the request (its query may carry the token) is ever written to a log or an answer.
#pragma once

#include "core/api.hpp"
#include "platform/http_server.hpp"

namespace tavro {

// Whether `req` asks for /frame (any method, any query).
bool is_frame_request(const ServerRequest& req);

ServerResponse frame_response(Api& api, const ServerRequest& req);

}  // namespace tavro
