// The owners of what libcurl hands out, for every transport over it.
#include "http/libcurl.h"

namespace http {

bool Append(StringList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    // The head of the grown list: the one passed, or the new item when the
    // list was empty.
    (void)list.release();
    list.reset(grown);
    return true;
}

}  // namespace http
