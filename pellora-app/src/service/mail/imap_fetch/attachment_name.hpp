// The names attachments are listed and saved under, shared by the extraction and the attachment download.
#pragma once

#include <string>
#include <string_view>

typedef struct _GMimeObject GMimeObject;

namespace pellora::app {

// Its file name (disposition "filename", else content-type "name"); for an attached message without one,
// its subject and ".eml", "message.eml" without a subject; else its section number (the one-based part
// path) and an extension for its media type: "part-2.1.txt" for a text/plain part at the path "1.0".
//
// An attached message is a message/rfc822 part, or a part of a multipart/digest without a Content-Type of
// its own (RFC 2046 section 5.1.5), which `part_media_type` reports as message/rfc822 too.
std::string attachment_name(GMimeObject* part, std::string_view part_path);

}  // namespace pellora::app
