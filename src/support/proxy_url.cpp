#include "support/proxy_url.hpp"

#include <algorithm>

#include "support/ascii.hpp"
#include "support/percent_encoding.hpp"

namespace support {
namespace {

bool host_character(char c)
{
    return ascii::is_alphanumeric(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool valid_host(std::string_view host)
{
    if (host.starts_with('[')) {
        return host.size() > 2 && host.ends_with(']') &&
               std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
                   return ascii::is_hex_digit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
               });
    }
    return !host.empty() && std::ranges::all_of(host, host_character);
}

} // namespace

std::string ProxyUrl::address() const
{
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

Result<ProxyUrl> parse_proxy_url(std::string_view value)
{
    const auto bad = [] { return fail("the proxy setting is not a proxy address of the form scheme://host:port"); };
    ProxyUrl proxy;
    value = ascii::trim_http_whitespace(value);
    const std::size_t scheme_end = value.find("://");
    if (scheme_end == std::string_view::npos) {
        proxy.scheme = "http";
    } else {
        proxy.scheme = ascii::to_lower(value.substr(0, scheme_end));
        if (proxy.scheme.empty() || !std::ranges::all_of(proxy.scheme, [](char c) {
                return ascii::is_alphanumeric(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            })) {
            return bad();
        }
        value.remove_prefix(scheme_end + 3);
    }
    const std::size_t at = value.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = value.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        proxy.has_credentials = true;
        proxy.user = percent_decode(userinfo.substr(0, colon));
        proxy.password = colon == std::string_view::npos ? "" : percent_decode(userinfo.substr(colon + 1));
        value.remove_prefix(at + 1);
    }
    // A path after the address means nothing to a proxy; one "/" is what settings often end with.
    if (const std::size_t end = value.find_first_of("/?#"); end != std::string_view::npos) {
        if (value.substr(end) != "/") {
            return bad();
        }
        value = value.substr(0, end);
    }
    const std::size_t port_colon = value.rfind(':');
    const bool has_port =
        port_colon != std::string_view::npos && value.substr(port_colon).find(']') == std::string_view::npos;
    std::string_view host = has_port ? value.substr(0, port_colon) : value;
    if (has_port) {
        proxy.port = std::string(value.substr(port_colon + 1));
        if (proxy.port.empty() || proxy.port.size() > 5 ||
            !std::ranges::all_of(proxy.port, [](char c) { return ascii::is_digit(static_cast<unsigned char>(c)); }) ||
            std::stoul(proxy.port) > 65535) {
            return bad();
        }
    }
    if (!valid_host(host)) {
        return bad();
    }
    proxy.host = std::string(host);
    return proxy;
}

std::string shown_proxy(std::string_view value)
{
    const auto proxy = parse_proxy_url(value);
    return proxy ? proxy->address() : "(not a proxy address)";
}

} // namespace support
