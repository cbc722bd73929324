// A bare JavaScriptCore context for tests of the scripts the shell hands to pages: no window, no
// page, just the language. Header-only; one thread. Promise jobs have run when run() returns.
#pragma once

#include <string>
#include <string_view>

#include <jsc/jsc.h>

namespace test_js {

class JsEngine {
public:
    JsEngine() : context_(jsc_context_new()) {}
    ~JsEngine() { g_object_unref(context_); }
    JsEngine(const JsEngine&) = delete;
    JsEngine& operator=(const JsEngine&) = delete;

    // The completion value as JSON ("undefined" when it has none), or "exception: <message>".
    std::string run(std::string_view script)
    {
        JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            std::string message = std::string("exception: ") + jsc_exception_get_message(exception);
            jsc_context_clear_exception(context_);
            g_object_unref(value);
            return message;
        }
        std::string result = "undefined";
        if (char* json = jsc_value_to_json(value, 0)) {
            result = json;
            g_free(json);
        }
        g_object_unref(value);
        return result;
    }

    // The completion value as a string, for scripts whose last expression is text.
    std::string text(std::string_view script)
    {
        JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
        char* raw = jsc_value_to_string(value);
        std::string result = raw != nullptr ? raw : "";
        g_free(raw);
        g_object_unref(value);
        return result;
    }

private:
    JSCContext* context_;
};

} // namespace test_js
