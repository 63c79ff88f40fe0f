// The nghttp2 callbacks of an H2Session, all registered in one place. Each is a thin
// trampoline: it casts user_data and calls one member function.
#pragma once

#include <nghttp2/nghttp2.h>

namespace http2 {

// The callback set shared by every client session (made once, never freed).
const nghttp2_session_callbacks* ClientSessionCallbacks();

// The data source read callback for a stream's DATA.
ssize_t ReadRequestBodyCallback(nghttp2_session* session, int32_t streamId, uint8_t* buf,
                                size_t length, uint32_t* dataFlags, nghttp2_data_source* source,
                                void* userData);

}  // namespace http2
