#include "parser/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <span>
#include <sstream>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace parser {
namespace {

using support::fail;
using support::Result;

constexpr std::string_view int_tag = "tag:yaml.org,2002:int";

std::string prefix(const std::string& path)
{
    return path.empty() ? std::string() : path + ": ";
}

std::string location(const YAML::Mark& mark)
{
    if (mark.is_null()) {
        return {};
    }
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Where yaml-cpp falls short of what the feed reader needs; each says when it can go.
namespace yaml_workarounds {

// yaml-cpp turns "~", "null" and an empty value alike into a null node and keeps no text, but a
// text field must keep what was written; the literal is read back from the source at the node.
// Can go once yaml-cpp's nodes keep a null scalar's text (0.7.0, Debian 12's, does not).
class Source {
public:
    explicit Source(std::string_view text)
    {
        // yaml-cpp's offsets start after a UTF-8 byte-order mark; input that it takes for UTF-16
        // or UTF-32 is re-encoded first, and then its offsets do not point into these bytes.
        if (text.starts_with("\xEF\xBB\xBF")) {
            text_ = text.substr(3);
        } else if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE") ||
                   text.substr(0, 2).find('\0') != std::string_view::npos) {
            usable_ = false;
        } else {
            text_ = text;
        }
    }

    // "~", "null", "Null" or "NULL" when the node was written so, otherwise empty.
    [[nodiscard]] std::string_view null_literal(const YAML::Mark& mark) const
    {
        if (!usable_ || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) {
            return {};
        }
        std::string_view rest = text_.substr(static_cast<std::size_t>(mark.pos));
        constexpr std::string_view blanks = " \t\r\n";
        // The mark sits before the node's anchor and tag, if it has any.
        while (!rest.empty() && (rest.front() == '&' || rest.front() == '!')) {
            const auto end = rest.find_first_of(blanks);
            const auto next = rest.find_first_not_of(blanks, end);
            if (end == std::string_view::npos || next == std::string_view::npos) {
                return {};
            }
            rest.remove_prefix(next);
        }
        for (const std::string_view word : {"~", "null", "Null", "NULL"}) {
            if (!rest.starts_with(word)) {
                continue;
            }
            std::string_view after = rest.substr(word.size());
            if (!after.empty() && std::string_view(" \t\r\n,]}").find(after.front()) == std::string_view::npos) {
                return {};
            }
            // An empty value's mark points at whatever follows it, which may be a key named null.
            after.remove_prefix(std::min(after.find_first_not_of(" \t"), after.size()));
            return after.starts_with(':') ? std::string_view() : word;
        }
        return {};
    }

private:
    std::string_view text_;
    bool usable_ = true;
};

// Notes where each document of a stream starts and whether it is no more than an empty node.
class DocumentCounter final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override { events_ = 0; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { note(mark, true); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { note(mark, false); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override
    {
        note(mark, false);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        note(mark, false);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        note(mark, false);
    }
    void OnMapEnd() override {}

    [[nodiscard]] const YAML::Mark& start() const { return start_; }
    [[nodiscard]] bool only_null() const { return only_null_; }

private:
    void note(const YAML::Mark& mark, bool null)
    {
        if (events_++ == 0) {
            start_ = mark;
            only_null_ = null;
        } else {
            only_null_ = false;
        }
    }

    int events_ = 0;
    YAML::Mark start_;
    bool only_null_ = false;
};

// How many documents the text holds, 2 meaning "more than one". yaml-cpp's LoadAll never returns
// on a stray "," outside a flow collection: it keeps yielding empty documents at the same place
// without consuming anything. That is a syntax error here. Throws what yaml-cpp throws.
// The stuck-parser checks can go once yaml-cpp consumes or rejects that "," (0.7.0 does neither).
Result<int> count_documents(const std::string& text)
{
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    DocumentCounter counter;
    int count = 0;
    std::optional<YAML::Mark> previous_null;
    while (count < 2 && parser.HandleNextDocument(counter)) {
        if (counter.only_null() && previous_null && previous_null->pos == counter.start().pos) {
            return fail("unexpected text that is no YAML node{}", location(counter.start()));
        }
        previous_null = counter.only_null() ? std::optional(counter.start()) : std::nullopt;
        ++count;
    }
    // A stuck parser shows itself only on the next call, so a second empty document is checked.
    if (count == 2 && previous_null) {
        DocumentCounter next;
        if (parser.HandleNextDocument(next) && next.only_null() && next.start().pos == previous_null->pos) {
            return fail("unexpected text that is no YAML node{}", location(next.start()));
        }
    }
    return count;
}

} // namespace yaml_workarounds

using yaml_workarounds::Source;

// What a node is, for messages; long scalars are cut on a character boundary.
std::string describe(const Source& source, const YAML::Node& node)
{
    switch (node.Type()) {
        case YAML::NodeType::Map:
            return "a mapping";
        case YAML::NodeType::Sequence:
            return "a sequence";
        case YAML::NodeType::Null: {
            const auto literal = source.null_literal(node.Mark());
            return literal.empty() ? "nothing" : fmt::format("`{}`", literal);
        }
        default:
            break;
    }
    std::string_view text = node.Scalar();
    std::string_view cut;
    if (text.size() > 40) {
        std::size_t end = 40;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        text = text.substr(0, end);
        cut = "…";
    }
    return node.Tag() == "!" ? fmt::format("the quoted text \"{}{}\"", text, cut) : fmt::format("`{}{}`", text, cut);
}

Result<std::string> read_text(const Source& source, const YAML::Node& node, const std::string& path)
{
    if (node.IsScalar()) {
        return node.Scalar();
    }
    if (node.IsNull()) {
        return std::string(source.null_literal(node.Mark()));
    }
    return fail("{}expected text, found {}{}", prefix(path), describe(source, node), location(node.Mark()));
}

// The YAML 1.2 core schema's integers: decimal with an optional sign, 0o octal, 0x hexadecimal.
std::optional<std::uint64_t> core_integer(std::string_view text)
{
    int base = 10;
    bool negative = false;
    if (text.starts_with("0o")) {
        base = 8;
        text.remove_prefix(2);
    } else if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take a sign of its own; the schema allows only the one checked above.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || (negative && value != 0)) {
        return std::nullopt;
    }
    return value;
}

Result<std::uint64_t> read_size(const Source& source, const YAML::Node& node, const std::string& path)
{
    if (node.IsScalar() && (node.Tag() == "?" || node.Tag() == int_tag)) {
        if (const auto value = core_integer(node.Scalar())) {
            return *value;
        }
    }
    return fail("{}expected an unsigned 64-bit integer, found {}{}", prefix(path), describe(source, node),
                location(node.Mark()));
}

template <typename Record>
struct Field {
    std::string_view key;
    std::variant<std::string Record::*, std::uint64_t Record::*, std::vector<FileEntry> Record::*,
                 std::vector<Component> Record::*, Pieces Record::*, TreeRef Record::*,
                 std::vector<std::string> Record::*>
        member;
    // 0: required; fields of another group are optional, but all of a group come together.
    int group = 0;
};

// The keys of a record's optional parts, each part read into one member and checked together.
constexpr std::string_view piece_size_key = "pieceSize";
constexpr std::string_view pieces_key = "pieces";
constexpr std::string_view tree_url_key = "treeUrl";
constexpr std::string_view tree_sha512_key = "treeSha512";
constexpr int pieces_group = 1;
constexpr int tree_group = 2;
constexpr int mirrors_group = 3;
constexpr int unpacked_size_group = 4;
constexpr int minimum_system_group = 5;
constexpr int architectures_group = 6;

// Fields in the order of the record, which is also the order in which missing keys are named.
// Optional parts are newer than the feed format: older feeds have none.
const std::array<Field<FileEntry>, 8> file_entry_fields{{
    {"url", &FileEntry::url},
    {"sha512", &FileEntry::sha512},
    {"size", &FileEntry::size},
    {piece_size_key, &FileEntry::pieces, pieces_group},
    {pieces_key, &FileEntry::pieces, pieces_group},
    {tree_url_key, &FileEntry::tree, tree_group},
    {tree_sha512_key, &FileEntry::tree, tree_group},
    {"mirrors", &FileEntry::mirrors, mirrors_group},
}};

const std::array<Field<Component>, 8> component_fields{{
    {"role", &Component::role},
    {"version", &Component::version},
    {"url", &Component::url},
    {"md5", &Component::md5},
    {"size", &Component::size},
    {piece_size_key, &Component::pieces, pieces_group},
    {pieces_key, &Component::pieces, pieces_group},
    {"mirrors", &Component::mirrors, mirrors_group},
}};

const std::array<Field<Config>, 6> config_fields{{
    {"version", &Config::version},
    {"files", &Config::files},
    {"componments", &Config::componments},
    {"unpackedSize", &Config::unpacked_size, unpacked_size_group},
    {"minimumSystemVersion", &Config::minimum_system_version, minimum_system_group},
    {"architectures", &Config::architectures, architectures_group},
}};

std::span<const Field<FileEntry>> fields_of(const FileEntry*)
{
    return file_entry_fields;
}
std::span<const Field<Component>> fields_of(const Component*)
{
    return component_fields;
}
std::span<const Field<Config>> fields_of(const Config*)
{
    return config_fields;
}

template <typename Record>
Result<Record> read_record(const Source& source, const YAML::Node& node, const std::string& path);

Result<void> read_into(const Source& source, const YAML::Node& node, const std::string& path, std::string& target)
{
    auto text = read_text(source, node, path);
    if (!text) {
        return std::unexpected(text.error());
    }
    target = std::move(*text);
    return {};
}

Result<void> read_into(const Source& source, const YAML::Node& node, const std::string& path, std::uint64_t& target)
{
    const auto size = read_size(source, node, path);
    if (!size) {
        return std::unexpected(size.error());
    }
    target = *size;
    return {};
}

// A list of texts (mirrors): a sequence of scalars.
Result<void> read_into(const Source& source, const YAML::Node& node, const std::string& path,
                       std::vector<std::string>& target)
{
    if (!node.IsSequence()) {
        return fail("{}expected a sequence, found {}{}", prefix(path), describe(source, node), location(node.Mark()));
    }
    std::vector<std::string> items;
    std::size_t index = 0;
    for (const YAML::Node& element : node) {
        auto text = read_text(source, element, fmt::format("{}[{}]", path, index++));
        if (!text) {
            return std::unexpected(text.error());
        }
        items.push_back(std::move(*text));
    }
    target = std::move(items);
    return {};
}

template <typename Item>
Result<void> read_into(const Source& source, const YAML::Node& node, const std::string& path, std::vector<Item>& target)
{
    // Only a value left empty reads as an empty list; "~" or "null" is a scalar, not a list.
    if (node.IsNull() && source.null_literal(node.Mark()).empty()) {
        target.clear();
        return {};
    }
    if (!node.IsSequence()) {
        return fail("{}expected a sequence, found {}{}", prefix(path), describe(source, node), location(node.Mark()));
    }
    std::vector<Item> items;
    std::size_t index = 0;
    for (const YAML::Node& element : node) {
        auto item = read_record<Item>(source, element, fmt::format("{}[{}]", path, index++));
        if (!item) {
            return std::unexpected(item.error());
        }
        items.push_back(std::move(*item));
    }
    target = std::move(items);
    return {};
}

// One of the two tree keys, by its name.
Result<void> read_into(const Source& source, const YAML::Node& node, const std::string& path, std::string_view key,
                       TreeRef& target)
{
    auto text = read_text(source, node, path);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (text->empty()) {
        return fail("{}expected {}, found nothing{}", prefix(path),
                    key == tree_url_key ? "the tree manifest's URL" : "the tree manifest's SHA-512",
                    location(node.Mark()));
    }
    (key == tree_url_key ? target.url : target.sha512) = std::move(*text);
    return {};
}

// One of the two pieces keys, by its name.
Result<void> read_into(const Source& source, const YAML::Node& node, const std::string& path, std::string_view key,
                       Pieces& target)
{
    if (key == piece_size_key) {
        const auto size = read_size(source, node, path);
        if (!size) {
            return std::unexpected(size.error());
        }
        if (*size == 0) {
            return fail("{}expected a piece size above 0{}", prefix(path), location(node.Mark()));
        }
        target.piece_size = *size;
        return {};
    }
    if (!node.IsSequence()) {
        return fail("{}expected a sequence, found {}{}", prefix(path), describe(source, node), location(node.Mark()));
    }
    std::vector<std::string> hashes;
    std::size_t index = 0;
    for (const YAML::Node& element : node) {
        const std::string element_path = fmt::format("{}[{}]", path, index++);
        auto text = read_text(source, element, element_path);
        if (!text) {
            return std::unexpected(text.error());
        }
        const bool hex = text->size() == 64 && std::ranges::all_of(*text, [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        if (!hex) {
            return fail("{}expected a SHA-256 in 64 lower-case hexadecimal digits, found {}{}", prefix(element_path),
                        describe(source, element), location(element.Mark()));
        }
        hashes.push_back(std::move(*text));
    }
    target.sha256 = std::move(hashes);
    return {};
}

template <typename Record>
Result<Record> read_record(const Source& source, const YAML::Node& node, const std::string& path)
{
    if (!node.IsMap()) {
        return fail("{}expected a mapping, found {}{}", prefix(path), describe(source, node), location(node.Mark()));
    }
    const auto fields = fields_of(static_cast<const Record*>(nullptr));
    Record record;
    std::vector<bool> seen(fields.size(), false);
    // yaml-cpp keeps every pair of a mapping, repeated keys included, but never reports them.
    for (const auto& pair : node) {
        if (!pair.first.IsScalar()) {
            continue;
        }
        const std::string& key = pair.first.Scalar();
        const auto field = std::ranges::find(fields, std::string_view(key), &Field<Record>::key);
        if (field == fields.end()) {
            continue;
        }
        const auto index = static_cast<std::size_t>(field - fields.begin());
        if (seen[index]) {
            return fail("{}duplicate field `{}`{}", prefix(path), key, location(pair.first.Mark()));
        }
        seen[index] = true;
        const std::string field_path = path.empty() ? key : path + "." + key;
        const auto read = std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<decltype(member), Pieces Record::*> ||
                              std::is_same_v<decltype(member), TreeRef Record::*>) {
                    return read_into(source, pair.second, field_path, key, record.*member);
                } else {
                    return read_into(source, pair.second, field_path, record.*member);
                }
            },
            field->member);
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].group == 0 && !seen[index]) {
            return fail("{}missing field `{}`", prefix(path), fields[index].key);
        }
    }
    // Fields of a group follow each other; the first and last of one are named.
    for (std::size_t first = 0; first < fields.size();) {
        std::size_t end = first + 1;
        while (end < fields.size() && fields[end].group == fields[first].group) {
            ++end;
        }
        const auto count = std::count(seen.begin() + static_cast<std::ptrdiff_t>(first),
                                      seen.begin() + static_cast<std::ptrdiff_t>(end), true);
        if (fields[first].group != 0 && count != 0 && count != static_cast<std::ptrdiff_t>(end - first)) {
            return fail("{}`{}` and `{}` come together", prefix(path), fields[first].key, fields[end - 1].key);
        }
        first = end;
    }
    return record;
}

} // namespace

Result<Config> parse_config(std::string_view text)
{
    // yaml-cpp reports every problem by throwing; nothing of that leaves this function.
    try {
        const std::string owned(text);
        const auto documents = yaml_workarounds::count_documents(owned);
        if (!documents) {
            return std::unexpected(documents.error());
        }
        if (*documents == 0) {
            return fail("the feed holds no YAML document");
        }
        if (*documents > 1) {
            return fail("the feed holds more than one YAML document");
        }
        return read_record<Config>(Source(text), YAML::Load(owned), "");
    } catch (const YAML::Exception& error) {
        return fail("{}{}", error.msg, location(error.mark));
    } catch (const std::exception& error) {
        return fail("cannot read the feed: {}", error.what());
    }
}

} // namespace parser
