/*
 * Sends GLib's structured log messages to the shell's logger. Once route_glib_log() has installed
 * the writer, GLib calls it for each message, on whichever thread logs; it picks the text and
 * domain out of the fields and maps the flags to a level.
 */
#include "shell/gtk/glib_log.hpp"

#include <mutex>
#include <string_view>

#include <glib.h>

#include "shell/log_target.hpp"
#include "support/log.hpp"

namespace shell::gtk {
namespace {

// The flags are a bit mask that can also carry G_LOG_FLAG_FATAL, so bits are tested, most severe
// first.
spdlog::level::level_enum level_of(GLogLevelFlags flags)
{
    if ((flags & G_LOG_LEVEL_ERROR) != 0) {
        return spdlog::level::critical;
    }
    if ((flags & G_LOG_LEVEL_CRITICAL) != 0) {
        return spdlog::level::err;
    }
    if ((flags & G_LOG_LEVEL_WARNING) != 0) {
        return spdlog::level::warn;
    }
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        return spdlog::level::info;
    }
    return spdlog::level::debug;
}

std::string_view field_text(const GLogField& field)
{
    if (field.value == nullptr) {
        return {};
    }
    const auto* text = static_cast<const char*>(field.value);
    // A negative length marks a null-terminated string; otherwise the value may lack a terminator.
    // The view borrows GLib's memory, so it must not outlive the writer call.
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    std::string_view domain = "GLib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key != nullptr ? fields[i].key : "";
        if (key == "MESSAGE") {
            message = field_text(fields[i]);
        } else if (key == "GLIB_DOMAIN" && fields[i].value != nullptr) {
            domain = field_text(fields[i]);
        }
    }
    static const auto logger = support::log::get(log_target);
    logger->log(level_of(flags), "{}: {}", domain, message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void route_glib_log()
{
    // GLib accepts a writer only once per process, so repeated calls must not reach it.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_to_log, nullptr, nullptr); });
}

} // namespace shell::gtk
