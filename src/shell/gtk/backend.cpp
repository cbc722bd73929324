#include "shell/backend.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/gtk/gl_driver.hpp"
#include "shell/gtk/glib_log.hpp"
#include "shell/gtk/web_proxy.hpp"
#include "shell/log_target.hpp"
#include "shell/origin.hpp"
#include "support/env.hpp"
#include "support/http.hpp"
#include "support/log.hpp"

namespace shell {
namespace {

using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;
using gtk::ScriptMessageReplyPtr;
using gtk::SecurityOriginPtr;
using gtk::UserScriptPtr;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

std::string_view text_of(const char* text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

std::string origin_of(const char* uri)
{
    const SecurityOriginPtr origin(webkit_security_origin_new_for_uri(uri != nullptr ? uri : ""));
    const GCharPtr text(origin ? webkit_security_origin_to_string(origin.get()) : nullptr);
    return text ? std::string(text.get()) : std::string("null");
}

// Both scripts in the top frame only, on the app's pages only; the handler lives in the bridge's
// own world, which no frame's script can enter, so only the main frame can post to it.
support::Result<void> add_bridge(WebKitUserContentManager* content)
{
    const std::string allowed = app_url("*");
    const char* allow_list[] = {allowed.c_str(), nullptr};
    const std::string world(bridge_world_name);
    const std::string page_source(bridge_script());
    const std::string world_source(bridge_world_script());
    const UserScriptPtr page_script(webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                           nullptr));
    const UserScriptPtr world_script(webkit_user_script_new_for_world(
        world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        world.c_str(), allow_list, nullptr));
    webkit_user_content_manager_add_script(content, page_script.get());
    webkit_user_content_manager_add_script(content, world_script.get());
    const std::string handler(bridge_handler_name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                                world.c_str())) {
        return support::fail("the page bridge could not be registered");
    }
    return {};
}

// An answer may come from a worker; the WebKit reply and its JS context are only touched, and
// released, on the main thread.
std::function<void(Answer)> make_deliver(WebKitScriptMessageReply* reply, JSCContext* context)
{
    struct Pending {
        ScriptMessageReplyPtr reply;
        GObjectPtr<JSCContext> context;
    };
    auto pending = std::make_shared<Pending>(Pending{ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply)),
                                                     GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))});
    return [pending](Answer answer) {
        gtk::invoke_on_main([pending, answer = std::move(answer)] {
            Pending owned = std::move(*pending);
            const std::string text = encode_answer(answer);
            GObjectPtr<JSCValue> value(jsc_value_new_string(owned.context.get(), text.c_str()));
            webkit_script_message_reply_return_value(owned.reply.get(), value.get());
        });
    };
}

void on_eval_finished(GObject* view, GAsyncResult* result, gpointer)
{
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    if (raw_error != nullptr) {
        GErrorPtr error(raw_error);
        logger()->debug("script evaluation failed: {}", error->message);
    }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    window->backend->handle_bridge_message(window, value, reply);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (window->allows_navigation(text_of(uri))) {
                return FALSE;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            logger()->warn("refused a new window from the page of window {}", window->label);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // What WebKit cannot show it would download; pages never get to save files.
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                logger()->warn("refused a download in window {}", window->label);
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void start_load(Backend::Window* window, const std::string& url);

// The load in progress has ended, or waited as long as the ones behind it may wait.
void load_next(Backend::Window* window)
{
    if (window->load_timer != 0) {
        g_source_remove(window->load_timer);
        window->load_timer = 0;
    }
    if (auto url = window->loads.next()) {
        start_load(window, *url);
    }
}

gboolean on_load_timeout(gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    window->load_timer = 0;
    // The next load cancels this one, whose end then must not move the queue on a second time.
    window->cancelling = true;
    load_next(window);
    return G_SOURCE_REMOVE;
}

void start_load(Backend::Window* window, const std::string& url)
{
    webkit_web_view_load_uri(window->view, url.c_str());
    window->load_timer =
        g_timeout_add_seconds(static_cast<guint>(LoadQueue::longest_wait.count()), on_load_timeout, window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    // A new document has registered no close handlers yet.
    if (event == WEBKIT_LOAD_COMMITTED) {
        window->intercept_close = false;
    }
    // Also after a failed load, which ends with LOAD_FINISHED too.
    if (event == WEBKIT_LOAD_FINISHED) {
        if (std::exchange(window->skip_finish, false)) {
            return;
        }
        load_next(window);
    }
}

// GTK sizes a window it may not resize by its content's natural size, which for a web view is the
// page's height at that moment: a page still laying out stretched the window down the screen.
// Geometry hints pin the size instead, which keeps the user from resizing it just the same. Seen
// with GTK 3.24.38 and WebKitGTK 2.50.6; can go when a non-resizable window keeps its default size
// while its web view lays out (the end-to-end window test measures it).
namespace window_size_workaround {

void pin_size(GtkWindow* window, WindowSize size)
{
    GdkGeometry hints{};
    hints.min_width = hints.max_width = size.width;
    hints.min_height = hints.max_height = size.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

} // namespace window_size_workaround

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    logger()->debug("window {} could not load {}: {}", window->label, uri ? uri : "", error ? error->message : "");
    if (std::exchange(window->cancelling, false) &&
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        window->skip_finish = true;
    }
    return FALSE;
}

// A proxy that asks a web view to sign in (the tracking addresses go through the installer's
// proxy) gets what the user has given the installer for it. Without that, or after a refusal, the
// load is given up rather than left to a form in a window nobody may see. WebKit asks once per
// proxy and session, so a sign-in that comes after its question does not reach the web views.
gboolean on_proxy_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data)
{
    if (!webkit_authentication_request_is_for_proxy(request)) {
        return FALSE;
    }
    const std::string host_port = fmt::format("{}:{}", webkit_authentication_request_get_host(request),
                                              webkit_authentication_request_get_port(request));
    std::optional<support::http::ProxyCredentials> known;
    if (const auto& sign_in = static_cast<Backend::Window*>(data)->backend->proxy_sign_in;
        sign_in && !webkit_authentication_request_is_retry(request)) {
        known = sign_in->known("http://" + host_port);
        if (!known) {
            known = sign_in->known("https://" + host_port);
        }
    }
    if (!known) {
        logger()->info("a web view's sign-in at the proxy {} is given up: the user has given none for it", host_port);
        webkit_authentication_request_cancel(request);
        return TRUE;
    }
    WebKitCredential* credential =
        webkit_credential_new(known->user.c_str(), known->password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    static_cast<Backend::Window*>(data)->page_ended();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    if (window->intercept_close) {
        const auto script = close_requested_script();
        webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_eval_finished, nullptr);
        return TRUE;
    }
    window->closing_by_user = true;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<Backend::Window*>(data);
    window->backend->forget(window);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    logger()->warn("refused a download");
    webkit_download_cancel(download);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<Backend*>(data)->serve(request);
}

gint on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data)
{
    auto* backend = static_cast<Backend*>(data);
    if (g_application_command_line_get_is_remote(line)) {
        if (backend->on_second_instance) {
            int count = 0;
            gchar** raw = g_application_command_line_get_arguments(line, &count);
            std::vector<std::string> arguments(raw, raw + count);
            g_strfreev(raw);
            // Without the "--" that run_impl put before the program's own arguments.
            if (arguments.size() >= 2 && arguments[1] == "--") {
                arguments.erase(arguments.begin() + 1);
            }
            const gchar* cwd = g_application_command_line_get_cwd(line);
            backend->on_second_instance(std::move(arguments), cwd ? cwd : "");
        }
        return 0;
    }
    backend->start();
    return 0;
}

// Memory and CPU: GL compositing gave each web process GL buffers and render threads of its own,
// about 50 MiB of the main window's web process, to draw a 586x380 page that a CPU paints at once.
WebKitSettings* lean_settings()
{
    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

GObjectPtr<GdkPixbuf> decode_png(const Asset& image)
{
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* raw_error = nullptr;
    const bool written =
        loader && gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image.data.data()),
                                          image.data.size(), &raw_error);
    // Closed whatever happened: a loader dropped while open complains.
    const bool decoded = loader && gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr) && written;
    GErrorPtr error(raw_error);
    if (!decoded) {
        logger()->warn("the window icon {} cannot be read: {}", image.path, error ? error->message : "no PNG loader");
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return GObjectPtr<GdkPixbuf>(pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

// Every window's icon, unless it is given one of its own; an image that cannot be read is left out
// rather than keep the installer from starting.
void set_default_icon(std::span<const Asset> images)
{
    std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
    GList* list = nullptr;
    for (const auto& image : images) {
        if (auto pixbuf = decode_png(image)) {
            list = g_list_append(list, pixbuf.get());
            pixbufs.push_back(std::move(pixbuf));
        }
    }
    if (list != nullptr) {
        gtk_window_set_default_icon_list(list); // takes its own references
        g_list_free(list);
    }
}

} // namespace

Backend::Backend(App& app, std::string identifier, std::span<const Asset> assets)
    : BackendBase(&app, std::move(identifier), assets)
{
}

Backend::~Backend()
{
    while (!windows.empty()) {
        gtk_widget_destroy(GTK_WIDGET(windows.back()->window));
    }
}

support::Result<int> Backend::run_impl(std::span<const std::string> arguments)
{
    gtk::route_glib_log();
    if (!g_application_id_is_valid(identifier.c_str())) {
        return support::fail("{} is not a valid application identifier", identifier);
    }
    const bool started = gtk_init_check(nullptr, nullptr);
    gtk::restore_environment();
    if (!started) {
        return support::fail("cannot open display {}", support::env::raw("DISPLAY").value_or("(DISPLAY is not set)"));
    }
    set_default_icon(icon);
    context.reset(webkit_web_context_new_ephemeral());
    // No back/forward or memory caches kept for pages that are shown once.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    gtk::set_web_proxy_from_environment(context.get());
    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_app_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);

    application.reset(gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(application.get(), "command-line", G_CALLBACK(on_command_line), this);

    // "--" first: the toolkit would otherwise act on options of its own such as
    // --gapplication-service, and the installer's other arguments must have no effect.
    std::vector<std::string> copies(arguments.begin(), arguments.end());
    copies.insert(copies.begin() + (copies.empty() ? 0 : 1), "--");
    std::vector<char*> argv;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(application.get()), static_cast<int>(copies.size()), argv.data());
    if (startup_error) {
        return std::unexpected(*startup_error);
    }
    // A second copy hands its arguments to the first and ends with the status it got back.
    if (!started && status != 0) {
        return support::fail("the application could not start or reach its first copy (status {})", status);
    }
    return started ? exit_code : status;
}

void Backend::start()
{
    if (!start_once(*this)) {
        while (!windows.empty()) {
            gtk_widget_destroy(GTK_WIDGET(windows.back()->window));
        }
        g_application_quit(G_APPLICATION(application.get()));
    }
}

support::Result<void> Backend::create_window_impl(const WindowConfig& config)
{
    if (auto allowed = may_create(config, application != nullptr); !allowed) {
        return allowed;
    }
    auto window = std::make_unique<Window>(this, config);

    auto* toplevel = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window->window = toplevel;
    gtk_window_set_application(toplevel, application.get());
    if (config.title) {
        gtk_window_set_title(toplevel, config.title->c_str());
    }
    if (config.size) {
        gtk_window_set_default_size(toplevel, config.size->width, config.size->height);
        if (!config.resizable) {
            window->fixed_size = true;
            window_size_workaround::pin_size(toplevel, *config.size);
        }
    } else {
        gtk_window_set_resizable(toplevel, config.resizable);
    }
    if (config.centred) {
        gtk_window_set_position(toplevel, GTK_WIN_POS_CENTER);
    }
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), window.get());
    // A hidden window gets its web view, and so its web process, only when a page is loaded into
    // it: that process started beside the main window's took the CPU its first paint needs.
    if (config.visible) {
        if (auto shown = show_page(*window); !shown) {
            gtk_widget_destroy(GTK_WIDGET(toplevel));
            return shown;
        }
        gtk_widget_show(GTK_WIDGET(toplevel));
    }
    windows.push_back(std::move(window));
    return {};
}

support::Result<void> Backend::show_page(Window& window)
{
    if (window.view != nullptr) {
        return {};
    }
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (window.bridge) {
        if (auto added = add_bridge(content.get()); !added) {
            return support::fail("window {}: {}", window.label, added.error().message());
        }
        const std::string signal = "script-message-with-reply-received::" + std::string(bridge_handler_name);
        g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_bridge_message), &window);
    }
    window.content = content.get();

    GObjectPtr<WebKitSettings> settings(lean_settings());
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                     content.get(), "settings", settings.get(), nullptr));
    window.view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), &window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &window);
    g_signal_connect(view, "authenticate", G_CALLBACK(on_proxy_authenticate), &window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, window.own_page.c_str());
    return {};
}

bool Backend::close_window_impl(std::string_view label)
{
    Window* window = find(label);
    if (window == nullptr) {
        return false;
    }
    gtk_widget_destroy(GTK_WIDGET(window->window));
    return true;
}

void Backend::forget(Window* window)
{
    if (window->load_timer != 0) {
        g_source_remove(window->load_timer);
        window->load_timer = 0;
    }
    g_signal_handlers_disconnect_by_data(window->window, window);
    if (window->view != nullptr) {
        g_signal_handlers_disconnect_by_data(window->view, window);
        g_signal_handlers_disconnect_by_data(window->content, window);
    }
    const auto closed = take(window);
    if (closed && ends_process(*closed)) {
        exit_impl(0);
    }
}

support::Result<void> Backend::eval_impl(std::string_view label, std::string_view script)
{
    Window* window = find(label);
    if (window == nullptr) {
        return support::fail("there is no window {}", label);
    }
    if (auto shown = show_page(*window); !shown) {
        return shown;
    }
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_eval_finished, nullptr);
    return {};
}

support::Result<void> Backend::load_url_impl(std::string_view label, std::string_view url)
{
    Window* window = find(label);
    if (window == nullptr) {
        return support::fail("there is no window {}", label);
    }
    if (auto shown = show_page(*window); !shown) {
        return shown;
    }
    if (window->loads.admit(url)) {
        start_load(window, std::string(url));
    }
    return {};
}

void Backend::emit_impl(std::string_view event, const nlohmann::ordered_json& payload)
{
    const std::string script = event_script(event, payload);
    for (const auto& window : windows) {
        if (window->view != nullptr && window->receives_events(text_of(webkit_web_view_get_uri(window->view)))) {
            webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, on_eval_finished, nullptr);
        }
    }
}

void Backend::exit_impl(int code)
{
    exit_code = code;
    if (application) {
        g_application_quit(G_APPLICATION(application.get()));
    }
}

void Backend::post_impl(std::function<void()> work)
{
    gtk::invoke_on_main(std::move(work));
}

void Backend::handle_bridge_message(Window* window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    Reply answer(make_deliver(reply, jsc_value_get_context(value)));
    // Only the top frame's script in the bridge world can post at all, so the sender is the main
    // frame; what it shows must still be the app's own page.
    const char* page = webkit_web_view_get_uri(window->view);
    const std::string origin = origin_of(page);
    const GCharPtr raw(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    window->handle_bridge_text(on_command, Sender{window->bridge, true, origin, text_of(page)},
                               raw ? std::optional<std::string_view>(raw.get()) : std::nullopt, std::move(answer),
                               [window](WindowSize size) {
                                   if (window->fixed_size) {
                                       window_size_workaround::pin_size(window->window, size);
                                   }
                                   gtk_window_resize(window->window, size.width, size.height);
                               });
}

void Backend::serve(WebKitURISchemeRequest* request)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto asset = find_asset(assets, path ? path : "");
    if (!asset) {
        GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", path ? path : ""));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->data.size())));
    const std::string type = mime_type_for(asset->path);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy(content_security_policy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace shell
