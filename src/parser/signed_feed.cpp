/*
 * Splits a feed body into its signed bytes and the signature on its last line, and joins the two
 * again. The split copies nothing: both results view the caller's buffer, which must outlive them.
 */
#include "parser/signed_feed.hpp"

namespace parser {

SignedFeed split_signed_feed(std::string_view body)
{
    std::string_view rest = body;
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    const std::size_t line_start = rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1;
    const std::string_view last_line = rest.substr(line_start);
    if (!last_line.starts_with(feed_signature_prefix)) {
        return {body, {}};
    }
    std::string_view signature = last_line.substr(feed_signature_prefix.size());
    if (signature.ends_with('\r')) {
        signature.remove_suffix(1);
    }
    // The document keeps its line break: "a\n# signature: X\n" gives "a\n" and "X".
    return {body.substr(0, line_start), signature};
}

std::string append_feed_signature(std::string_view document, std::string_view signature)
{
    std::string feed(document);
    feed.append(feed_signature_prefix).append(signature).push_back('\n');
    return feed;
}

} // namespace parser
