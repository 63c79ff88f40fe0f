// The nghttp2 callbacks of an H2ClientConn session, all registered in one place. Each is a
// thin trampoline: it casts user_data (or the data source) and calls one member function.
#pragma once

#include <nghttp2/nghttp2.h>

namespace http2 {

// The callback set shared by every client session (made once, never freed).
const nghttp2_session_callbacks* ClientSessionCallbacks();

// The data source read callback for a request body; |source->ptr| is the H2Stream.
ssize_t ReadRequestBodyCallback(nghttp2_session* session, int32_t streamId, uint8_t* buf,
                                size_t length, uint32_t* dataFlags, nghttp2_data_source* source,
                                void* userData);

}  // namespace http2
