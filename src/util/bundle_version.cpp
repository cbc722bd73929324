/*
 * Extracts a version string from a property list and puts two version strings in order. Reading
 * picks the XML or the binary path by the leading bytes; the XML path is a plain text search, the
 * binary one follows object references through an offset table. Comparing is separate from
 * reading: parse_version cuts each text into views of its numbers and its pre-release, and the
 * numbers decide before the pre-releases are looked at. Malformed input of either sort ends in an
 * empty optional rather than an error.
 */
#include "util/bundle_version.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <utility>

namespace util {
namespace {

constexpr std::string_view version_key = "CFBundleShortVersionString";
// Info.plist files are a few KiB; anything far larger is not one.
constexpr std::uintmax_t plist_limit = 1 << 20;

// ---- XML: <key>CFBundleShortVersionString</key> followed by <string>…</string>

std::string decode_xml_text(std::string_view text)
{
    // One pass from left to right, so what an entity yields is not decoded again: "&amp;lt;"
    // becomes "&lt;", not "<".
    std::string result;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '&') {
            result.push_back(text[index]);
            continue;
        }
        const std::size_t end = text.find(';', index);
        if (end == std::string_view::npos) {
            result.push_back('&');
            continue;
        }
        const std::string_view entity = text.substr(index + 1, end - index - 1);
        if (entity == "amp") {
            result.push_back('&');
        } else if (entity == "lt") {
            result.push_back('<');
        } else if (entity == "gt") {
            result.push_back('>');
        } else if (entity == "quot") {
            result.push_back('"');
        } else if (entity == "apos") {
            result.push_back('\'');
        } else {
            // Other entities, numeric references among them, are copied as they stand.
            result.append(text.substr(index, end - index + 1));
        }
        // Leaves the index on the semicolon; the loop's own step then moves past it.
        index = end;
    }
    return result;
}

// Takes the first textual match of the key element, without parsing the document around it. Only
// white space may stand between the key and its string; a comment or another element there yields
// nothing.
std::optional<std::string> version_from_xml(std::string_view xml)
{
    const std::string key = "<key>" + std::string(version_key) + "</key>";
    const std::size_t found = xml.find(key);
    if (found == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t position = found + key.size();
    while (position < xml.size() &&
           (xml[position] == ' ' || xml[position] == '\t' || xml[position] == '\n' || xml[position] == '\r')) {
        ++position;
    }
    constexpr std::string_view open = "<string>";
    constexpr std::string_view close = "</string>";
    if (xml.substr(position, open.size()) != open) {
        return std::nullopt;
    }
    position += open.size();
    const std::size_t end = xml.find(close, position);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return decode_xml_text(xml.substr(position, end - position));
}

// ---- binary: "bplist00", objects, an offset table and a 32-byte trailer

class BinaryPlist {
public:
    // Keeps a view and no copy, so the bytes must outlive the object.
    explicit BinaryPlist(std::string_view bytes) : bytes_(bytes) {}

    // Reads the trailer into the fields first, because object_offset, and string_at through it,
    // depend on the count, the widths and the table position found there. Then it walks the top
    // dictionary's keys until one matches.
    std::optional<std::string> short_version()
    {
        constexpr std::size_t trailer_size = 32;
        if (bytes_.size() < 8 + trailer_size) {
            return std::nullopt;
        }
        const std::size_t trailer = bytes_.size() - trailer_size;
        // Within the trailer, byte 6 is the width of a table entry and byte 7 the width of an
        // object reference. Three 8-byte numbers follow: the object count, the top object's
        // reference and the offset table's position.
        offset_size_ = byte(trailer + 6);
        reference_size_ = byte(trailer + 7);
        const auto count = number(trailer + 8, 8);
        const auto top = number(trailer + 16, 8);
        table_ = number(trailer + 24, 8).value_or(0);
        if (!count || !top || offset_size_ < 1 || offset_size_ > 8 || reference_size_ < 1 || reference_size_ > 8 ||
            *count > bytes_.size() || table_ + *count * offset_size_ > trailer) {
            return std::nullopt;
        }
        count_ = *count;
        const auto dictionary = object_offset(*top);
        // The high half of an object's first byte tells its kind; 0xD is a dictionary.
        if (!dictionary || (byte(*dictionary) >> 4) != 0xD) {
            return std::nullopt;
        }
        const auto entries = length(*dictionary);
        if (!entries) {
            return std::nullopt;
        }
        const auto [size, first] = *entries;
        for (std::uint64_t index = 0; index < size; ++index) {
            // All key references come first, then all value references in the same order. With 3
            // entries of 2-byte references, key 1 is at first + 2 and its value at first + (3 + 1)
            // * 2 = first + 8.
            const auto key_reference = number(first + index * reference_size_, reference_size_);
            const auto value_reference = number(first + (size + index) * reference_size_, reference_size_);
            if (!key_reference || !value_reference) {
                return std::nullopt;
            }
            // A key that is no readable string gives an empty optional, which equals no text, so
            // the search goes on. Once the key matches, a value that is not a string ends the
            // search with nothing.
            if (string_at(*key_reference) == version_key) {
                return string_at(*value_reference);
            }
        }
        return std::nullopt;
    }

private:
    // Zero beyond the end lets callers test a marker without a bounds check of their own: a zero
    // marker fails the test in length().
    [[nodiscard]] unsigned byte(std::uint64_t offset) const
    {
        return offset < bytes_.size() ? static_cast<unsigned char>(bytes_[offset]) : 0;
    }

    // Big-endian, as binary property lists store numbers: the bytes 01 02 give 1 * 256 + 2 = 258.
    // Sizes above 8 would not fit the result.
    [[nodiscard]] std::optional<std::uint64_t> number(std::uint64_t offset, std::uint64_t size) const
    {
        if (offset + size > bytes_.size() || size > 8) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (std::uint64_t index = 0; index < size; ++index) {
            value = (value << 8) | byte(offset + index);
        }
        return value;
    }

    // Turns an object's number into its position by way of the offset table. Positions inside the
    // 8-byte header, or at or after the table, are refused, since objects lie between the two.
    [[nodiscard]] std::optional<std::uint64_t> object_offset(std::uint64_t reference) const
    {
        if (reference >= count_) {
            return std::nullopt;
        }
        const auto offset = number(table_ + reference * offset_size_, offset_size_);
        if (!offset || *offset < 8 || *offset >= table_) {
            return std::nullopt;
        }
        return offset;
    }

    // The element count of the object at `offset` and where its contents start.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> length(std::uint64_t offset) const
    {
        // Counts up to 14 fit in the low half of the marker byte; 15 says that the count is stored
        // separately.
        const unsigned low = byte(offset) & 0xF;
        if (low != 0xF) {
            return std::pair<std::uint64_t, std::uint64_t>{low, offset + 1};
        }
        // A longer count follows as an integer object: 0x1N, then 2^N bytes.
        const unsigned marker = byte(offset + 1);
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) {
            return std::nullopt;
        }
        // For the bytes 5F 10 1A the marker is 0x10, so the size is 1 byte, the count 0x1A = 26,
        // and the contents start 3 bytes after the object's own start.
        const std::uint64_t size = std::uint64_t{1} << (marker & 0xF);
        const auto count = number(offset + 2, size);
        if (!count) {
            return std::nullopt;
        }
        return std::pair<std::uint64_t, std::uint64_t>{*count, offset + 2 + size};
    }

    // An ASCII or UTF-16 string object as UTF-8; nothing for any other kind of object.
    [[nodiscard]] std::optional<std::string> string_at(std::uint64_t reference) const
    {
        const auto offset = object_offset(reference);
        if (!offset) {
            return std::nullopt;
        }
        const unsigned kind = byte(*offset) >> 4;
        const auto contents = length(*offset);
        if (!contents || (kind != 0x5 && kind != 0x6)) {
            return std::nullopt;
        }
        const auto [count, start] = *contents;
        // For UTF-16 the count is in 16-bit units, hence two bytes each.
        const std::uint64_t size = kind == 0x5 ? count : count * 2;
        if (start + size > table_) {
            return std::nullopt;
        }
        if (kind == 0x5) {
            return std::string(bytes_.substr(start, size));
        }
        std::string text;
        for (std::uint64_t index = 0; index < count; ++index) {
            const unsigned unit = (byte(start + 2 * index) << 8) | byte(start + 2 * index + 1);
            // Versions are ASCII; anything else makes the string no version, which never blocks.
            text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return text;
    }

    std::string_view bytes_;
    // The fields from here on are set by short_version(). Until then count_ is 0, and
    // object_offset refuses every reference.
    unsigned offset_size_ = 0;
    unsigned reference_size_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t table_ = 0;
};

// ---- the order of versions

// A version's meaningful part longer than this is garbage, not a version; it also bounds the work.
constexpr std::size_t version_limit = 256;

// Both views point into the text given to parse_version, which has to outlive them.
struct Version {
    std::string_view numbers;    // "1.3.0"
    std::string_view prerelease; // "beta.2"; empty for a release
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Non-empty fields of `allowed` characters between single dots: "1..2" and "1.2." are no version.
bool is_dotted(std::string_view text, bool (*allowed)(char))
{
    // Starting out as true refuses an empty text and a leading dot by the same rule that refuses
    // two dots in a row.
    bool field_empty = true;
    for (const char c : text) {
        if (c == '.') {
            if (field_empty) {
                return false;
            }
            field_empty = true;
        } else if (!allowed(c)) {
            return false;
        } else {
            field_empty = false;
        }
    }
    return !field_empty;
}

// "v1.3.0-beta.2+build5 (45)" as 1.3.0 and beta.2; nothing when it does not start with a number.
std::optional<Version> parse_version(std::string_view text)
{
    if (text.starts_with('v') || text.starts_with('V')) {
        text.remove_prefix(1);
    }
    // A build number or a note after it never orders a release; only what comes before is read.
    std::size_t end = 0;
    while (end < text.size() && text[end] != '+' && text[end] != ' ' && text[end] != '(') {
        // 256 characters still pass and the 257th fails; a leading "v" is already gone and does
        // not count.
        if (++end > version_limit) {
            return std::nullopt;
        }
    }
    text = text.substr(0, end);
    // The first dash splits the text and later ones belong to the pre-release: "1.0-rc-1" gives
    // "1.0" and "rc-1".
    const std::size_t dash = text.find('-');
    const Version version{text.substr(0, dash),
                          dash == std::string_view::npos ? std::string_view{} : text.substr(dash + 1)};
    // The pre-release is checked whenever there is a dash, not whenever it is non-empty; that is
    // how "1.3.0-" is refused while "1.3.0" passes.
    if (!is_dotted(version.numbers, is_digit) ||
        (dash != std::string_view::npos && !is_dotted(version.prerelease, is_identifier_char))) {
        return std::nullopt;
    }
    return version;
}

// The text up to the next dot, which it takes off `rest`.
std::string_view next_field(std::string_view& rest)
{
    const std::size_t dot = rest.find('.');
    const std::string_view field = rest.substr(0, dot);
    // The comparing loops take an empty rest to mean that no field is left. This holds because
    // parse_version lets no trailing dot through.
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    return field;
}

// string_view::compare promises no more than the sign of its result, while compare_versions
// promises exactly -1, 0 or 1.
int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Digit strings of any length, so a 40-digit part neither overflows nor wraps.
int compare_numbers(std::string_view x, std::string_view y)
{
    // For a text of zeros alone, find_first_not_of gives npos and min turns that into the whole
    // length, so "000" and "0" both become empty and compare equal.
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
    y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
    // Without leading zeros the longer number is the larger one, as with 10 and 9; at equal
    // length, character order is numeric order.
    if (x.size() != y.size()) {
        return x.size() < y.size() ? -1 : 1;
    }
    return sign(x.compare(y));
}

int compare_release_numbers(std::string_view left, std::string_view right)
{
    while (!left.empty() || !right.empty()) {
        // A missing field counts as 0, so the third round for 2.0 and 2.0.0 compares "0" with "0".
        const std::string_view x = left.empty() ? "0" : next_field(left);
        const std::string_view y = right.empty() ? "0" : next_field(right);
        if (const int order = compare_numbers(x, y); order != 0) {
            return order;
        }
    }
    return 0;
}

// Semantic versioning's order of pre-release identifiers; a release is above all its pre-releases.
int compare_prereleases(std::string_view left, std::string_view right)
{
    if (left.empty() || right.empty()) {
        // An empty side is a release: two of them are equal, and one alone ranks above the other
        // side's pre-release.
        return left.empty() == right.empty() ? 0 : (left.empty() ? 1 : -1);
    }
    while (!left.empty() && !right.empty()) {
        const std::string_view x = next_field(left);
        const std::string_view y = next_field(right);
        const bool x_numeric = is_dotted(x, is_digit);
        const bool y_numeric = is_dotted(y, is_digit);
        // Two numeric fields compare as numbers, so beta.2 is below beta.10. A numeric field ranks
        // below one with letters, so 1.0-1 is below 1.0-beta. Two fields with letters compare by
        // character code, which puts capitals first.
        const int order = x_numeric && y_numeric   ? compare_numbers(x, y)
                          : x_numeric != y_numeric ? (x_numeric ? -1 : 1)
                                                   : sign(x.compare(y));
        if (order != 0) {
            return order;
        }
    }
    // All shared fields were equal, so the side with fields left over is the higher one: beta is
    // below beta.1.
    return left.empty() == right.empty() ? 0 : (left.empty() ? -1 : 1);
}

} // namespace

std::optional<std::string> short_version_from_plist(std::string_view plist)
{
    if (plist.starts_with("bplist00")) {
        return BinaryPlist(plist).short_version();
    }
    return version_from_xml(plist);
}

std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle)
{
    const std::filesystem::path path = bundle / "Contents" / "Info.plist";
    std::error_code error;
    // file_size fails for anything but a regular file, so a device or a pipe is never read.
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > plist_limit) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed but not at its end, and yields
    // nothing here instead of being parsed as empty text.
    if (!file.good() && !file.eof()) {
        return std::nullopt;
    }
    return short_version_from_plist(bytes);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b)
{
    const auto left = parse_version(a);
    const auto right = parse_version(b);
    if (!left || !right) {
        return std::nullopt;
    }
    // The numbers settle the order unless they are equal: 1.3.1-beta is above 1.3.0 although it is
    // a pre-release.
    if (const int order = compare_release_numbers(left->numbers, right->numbers); order != 0) {
        return order;
    }
    return compare_prereleases(left->prerelease, right->prerelease);
}

} // namespace util
