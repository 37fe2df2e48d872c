// GMime's one-time set-up and an owning pointer to its objects, for the files that build or read MIME.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace pellora::app {

// Releases a GObject (every GMime object is one).
struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

inline void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace pellora::app
