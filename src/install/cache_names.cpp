#include "install/cache_names.hpp"

#include <set>

#include <fmt/format.h>

#include "download/download.hpp"
#include "support/ascii.hpp"

namespace installer {

namespace {

// Long enough to read, short enough that role and name together stay far below a file name's limit.
constexpr std::size_t max_part_length = 96;

// Lower case letters, digits, '.', '_' and '-'; everything else becomes '_'. Leading characters
// that are not a letter or a digit go, so no name is hidden or read as an option.
std::string tidy(std::string_view text)
{
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (support::ascii::is_alphanumeric(byte) || c == '.' || c == '_' || c == '-') {
            result += support::ascii::to_lower(c);
        } else {
            result += '_';
        }
    }
    const auto first = result.find_first_not_of("._-");
    result.erase(0, first == std::string::npos ? result.size() : first);
    if (result.size() > max_part_length) {
        result.resize(max_part_length);
    }
    return result;
}

} // namespace

std::string cache_file_name(const parser::Component& entry)
{
    std::string role = tidy(entry.role);
    if (role.empty()) {
        role = "entry";
    }
    const auto url_name = download::get_file_name(entry.url);
    const std::string name = url_name ? tidy(*url_name) : std::string();
    return name.empty() ? role : role + "-" + name;
}

std::vector<std::string> cache_file_names(const std::vector<parser::Component>& entries)
{
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& entry : entries) {
        const std::string base = cache_file_name(entry);
        std::string name = base;
        // The extension stays last, so the archive is still recognised by it.
        const auto dot = base.rfind('.');
        const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
        const std::string extension = dot == std::string::npos ? "" : base.substr(dot);
        for (int number = 2; taken.contains(name); ++number) {
            name = fmt::format("{}-{}{}", stem, number, extension);
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace installer
