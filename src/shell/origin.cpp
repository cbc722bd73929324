/*
 * Builds addresses on the application's own origin and decides, by prefix and equality tests on
 * text, who may use the bridge and where a window may go.
 */
#include "shell/origin.hpp"

namespace shell {
namespace {

constexpr std::string_view app_prefix = "app://localhost/";
constexpr std::string_view app_origin = "app://localhost";

} // namespace

std::string app_url(std::string_view page)
{
    while (page.starts_with('/')) {
        page.remove_prefix(1);
    }
    return std::string(app_prefix) + std::string(page);
}

bool is_app_url(std::string_view url)
{
    return url.starts_with(app_prefix);
}

bool may_use_bridge(const Sender& sender)
{
    return sender.bridge_window && sender.main_frame && sender.origin == app_origin && is_app_url(sender.page);
}

bool may_navigate(const Navigation& navigation)
{
    if (navigation.bridge_window) {
        return is_app_url(navigation.url);
    }
    if (!is_app_url(navigation.url)) {
        return true;
    }
    return !navigation.first_page.empty() && navigation.url == navigation.first_page;
}

} // namespace shell
