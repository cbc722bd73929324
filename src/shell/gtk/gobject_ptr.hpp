// Owners for GLib and WebKit handles, and a way to hand work to the main thread. Main thread,
// except invoke_on_main(), which any thread may call.
#pragma once

#include <functional>
#include <memory>

#include <glib-object.h>
#include <webkit2/webkit2.h>

namespace shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// A strong reference to a GObject, released with g_object_unref.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ScriptMessageReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const
    {
        if (reply != nullptr) {
            webkit_script_message_reply_unref(reply);
        }
    }
};

using ScriptMessageReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptMessageReplyUnref>;

struct SecurityOriginUnref {
    void operator()(WebKitSecurityOrigin* origin) const
    {
        if (origin != nullptr) {
            webkit_security_origin_unref(origin);
        }
    }
};

using SecurityOriginPtr = std::unique_ptr<WebKitSecurityOrigin, SecurityOriginUnref>;

struct UserScriptUnref {
    void operator()(WebKitUserScript* script) const
    {
        if (script != nullptr) {
            webkit_user_script_unref(script);
        }
    }
};

using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

using GCharPtr = std::unique_ptr<gchar, GFree>;

// Runs `work` on the thread that owns the default main context: at once when that is the caller,
// otherwise from the event loop. Never on another thread: once the loop has ended nobody owns the
// context, and the work is then dropped rather than run by whoever asks. GLib frees the closure.
inline void invoke_on_main(std::function<void()> work)
{
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        work();
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

} // namespace shell::gtk
