#pragma once
// What the stand-in answers when nothing is scripted: replies shaped like the
// real service's, with returnCode 0.

#include <string>
#include <string_view>

namespace standin {

// The feed: ten articles with Chinese titles, infoId "10000001" to "10000010".
const std::string& FeedReply();

// The usual reply to a request on `path`. The rewards and the browse call
// share a path; a JSON request body marks the rewards call.
std::string UsualReply(std::string_view path, std::string_view contentType);

// Whether `path` is the check a run pings (kCheckPath, with /start or /fail).
bool IsCheckPath(std::string_view path);

// The Content-Type of the usual reply on `path`.
std::string UsualContentType(std::string_view path);

}  // namespace standin
