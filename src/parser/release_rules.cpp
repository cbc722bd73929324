/*
 * Refuses a release feed whose component roles or digests break the rules, before its entries are
 * used. Roles are judged across the whole list, since a clash needs two entries, while digests are
 * judged one component at a time through check_digest, which also serves a single entry. Both
 * loops stop at the first failure, and nothing is kept between calls.
 */
#include "parser/release_rules.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "support/ascii.hpp"

namespace parser {
namespace {

constexpr std::string_view installer_role = "installer";
// The length of a Base64 SHA-512; an MD5 in hexadecimal has 32.
constexpr std::size_t sha512_base64_size = 88;

bool role_character(char c)
{
    return support::ascii::is_alphanumeric(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

} // namespace

support::Result<void> check_roles(const Config& config)
{
    if (config.files.size() > max_feed_entries || config.componments.size() > max_feed_entries) {
        return support::fail("the feed lists {} files and {} components; at most {} of each are allowed",
                             config.files.size(), config.componments.size(), max_feed_entries);
    }
    std::set<std::string> seen;
    for (const Component& component : config.componments) {
        const std::string& role = component.role;
        // all_of is true for an empty string, so emptiness needs its own test.
        if (role.empty() || role.starts_with('.') || !std::ranges::all_of(role, role_character)) {
            return support::fail(
                "the feed's component role \"{}\" is not allowed: a role is made of letters, digits, "
                "\".\", \"_\" and \"-\" and does not start with \".\"",
                role);
        }
        if (support::ascii::to_lower(role) == installer_role) {
            return support::fail("the feed lists a component with the role \"{}\", which is the product archive's",
                                 role);
        }
        // The set holds lower-cased roles, so "Core" after "core" fails to insert and is refused.
        if (!seen.insert(support::ascii::to_lower(role)).second) {
            return support::fail("the feed lists the component role \"{}\" twice", role);
        }
    }
    return {};
}

support::Result<void> check_digest(const Component& component, bool signed_release)
{
    if (signed_release) {
        // The md5 field holds either kind of digest, told apart by length: 88 characters pass, 32
        // or none are refused.
        if (component.md5.size() != sha512_base64_size) {
            return support::fail(
                "the signed feed gives {} no SHA-512 digest ({}); a signed release needs one "
                "for every file",
                component.role, component.md5.empty() ? "no digest" : "an MD5 only");
        }
        if (component.size == 0) {
            return support::fail("the signed feed gives {} the size 0", component.role);
        }
    } else if (component.md5.empty() && !component.url.starts_with("https:")) {
        // Without a signature either a digest or an https address is enough, so "http:" with no
        // digest is what fails here.
        return support::fail(
            "the feed gives {} no digest, and its address {} is not https: the file could not "
            "be checked",
            component.role, component.url);
    }
    return {};
}

support::Result<void> check_digests(const Config& config, bool signed_release)
{
    for (const Component& component : config.componments) {
        if (auto checked = check_digest(component, signed_release); !checked) {
            return checked;
        }
    }
    return {};
}

} // namespace parser
