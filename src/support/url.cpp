#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>

#include <unicode/uidna.h>

#include "support/text_encoding.hpp"

namespace support {
namespace {

constexpr bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_hex_digit(int c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr int hex_value(int c)
{
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// URL Standard §1.3 percent-encode sets, as byte predicates: every non-ASCII byte of a UTF-8 sequence is
// encoded, which is what encoding the whole code point gives.
bool in_c0_control_set(unsigned char b)
{
    return b < 0x20 || b > 0x7E;
}

bool in_fragment_set(unsigned char b)
{
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

bool in_query_set(unsigned char b)
{
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_special_query_set(unsigned char b)
{
    return in_query_set(b) || b == '\'';
}

bool in_path_set(unsigned char b)
{
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b)
{
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
           b == '|';
}

void append_percent_encoded_byte(std::string& out, unsigned char b)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
}

void percent_encode(std::string& out, int c, bool (*in_set)(unsigned char))
{
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
        append_percent_encoded_byte(out, b);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

// §1.3 "percent-decode": a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    return utf8_decode_without_bom(bytes) == bytes;
}

// Error messages quote the input; bytes that would garble a log line are escaped.
std::string quoted(std::string_view input)
{
    const bool utf8 = is_valid_utf8(input);
    std::string out = "\"";
    for (const char c : input) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && !utf8)) {
            out += fmt::format("\\x{:02x}", b);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// §3.2 forbidden host and domain code points.
constexpr bool is_forbidden_host_code_point(unsigned char b)
{
    constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

constexpr bool is_forbidden_domain_code_point(unsigned char b)
{
    return is_forbidden_host_code_point(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// §3.5 "IPv6 parser".
Result<Ipv6> parse_ipv6(std::string_view input)
{
    Ipv6 address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t index) -> int {
        return index < input.size() ? static_cast<unsigned char>(input[index]) : -1;
    };
    const auto invalid = [] { return fail("invalid IPv6 address"); };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return invalid();
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != -1) {
        if (piece_index == 8) {
            return invalid();
        }
        if (at(pointer) == ':') {
            if (compress) {
                return invalid();
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) {
                return invalid();
            }
            pointer -= length;
            if (piece_index > 6) {
                return invalid();
            }
            std::size_t numbers_seen = 0;
            while (at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return invalid();
                    }
                }
                if (!is_ascii_digit(at(pointer))) {
                    return invalid();
                }
                while (is_ascii_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return invalid();
                    }
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return invalid();
            }
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1) {
                return invalid();
            }
        } else if (at(pointer) != -1) {
            return invalid();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid();
    }
    return address;
}

// §3.6 "IPv6 serializer": the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address)
{
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < address.size();) {
        std::size_t run = 0;
        while (i + run < address.size() && address[i + run] == 0) {
            ++run;
        }
        if (run > longest) {
            longest = run;
            compress = i;
        }
        i += std::max<std::size_t>(run, 1);
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

std::vector<std::string_view> split_on_dots(std::string_view input)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// §3.5 "IPv4 number parser". Values past 2^32 are kept at 2^32: every such value fails the same checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input.front() == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t too_big = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (const char c : input) {
        const bool digit = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + radix));
        if (!digit) {
            return std::nullopt;
        }
        value = std::min(value * radix + static_cast<unsigned>(hex_value(c)), too_big);
    }
    return value;
}

// §3.5 "ends in a number checker".
bool ends_in_a_number(std::string_view input)
{
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// §3.5 "IPv4 parser", then §3.6 serialised as dotted decimal.
Result<std::string> parse_ipv4(std::string_view input)
{
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return fail("invalid IPv4 address");
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number) {
            return fail("invalid IPv4 address");
        }
        numbers.push_back(*number);
    }
    if (std::any_of(numbers.begin(), numbers.end() - 1, [](std::uint64_t n) { return n > 255; })) {
        return fail("invalid IPv4 address");
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return fail("invalid IPv4 address");
    }
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

struct UidnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// ICU's UTS #46 processor with the options of the standard's "domain to ASCII" (CheckBidi and CheckJoiners,
// nontransitional, no STD3 rules). One per thread, so that no thread can meet one that exit() has closed.
const UIDNA* uts46()
{
    thread_local const std::unique_ptr<UIDNA, UidnaClose> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, UidnaClose> idna(uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status));
        if (U_FAILURE(status)) {
            idna.reset();
        }
        return idna;
    }();
    return instance.get();
}

// UTS #46 errors that the standard's options turn off: CheckHyphens and VerifyDnsLength are false.
constexpr std::uint32_t ignored_uts46_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::string describe_uts46_errors(std::uint32_t errors)
{
    const std::pair<std::uint32_t, std::string_view> descriptions[] = {
        {UIDNA_ERROR_DISALLOWED, "a code point that domain names do not allow"},
        {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label that starts with a combining mark"},
        {UIDNA_ERROR_PUNYCODE, "a label that is not valid Punycode"},
        {UIDNA_ERROR_LABEL_HAS_DOT, "a Punycode label that decodes to a dot"},
        {UIDNA_ERROR_INVALID_ACE_LABEL, "a Punycode label that does not decode to a valid label"},
        {UIDNA_ERROR_BIDI, "right-to-left text that breaks the bidi rules"},
        {UIDNA_ERROR_CONTEXTJ, "a zero-width joiner or non-joiner where the joiner rules forbid it"},
    };
    std::string out;
    for (const auto& [error, description] : descriptions) {
        if ((errors & error) != 0) {
            out += out.empty() ? "" : ", ";
            out += description;
        }
    }
    return out.empty() ? fmt::format("UTS #46 errors {:#x}", errors) : out;
}

// UTS #46 ToASCII through ICU; the result is lower case.
Result<std::string> uts46_to_ascii(const std::string& domain)
{
    const UIDNA* idna = uts46();
    if (idna == nullptr) {
        return fail("international domain names cannot be processed: ICU's UTS #46 data is missing");
    }
    // ICU counts in int32_t; no real host comes near this.
    constexpr std::size_t longest = std::numeric_limits<std::int32_t>::max() / 4;
    if (domain.size() > longest) {
        return fail("host is too long");
    }
    std::string out(std::max<std::size_t>(domain.size() * 2, 64), '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(length) > out.size()) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) {
            return fail("host {} could not be converted to ASCII: {}", quoted(domain), u_errorName(status));
        }
        if (const std::uint32_t errors = info.errors & ~ignored_uts46_errors; errors != 0) {
            return fail("host {} is not a valid international domain name: {}", quoted(domain),
                        describe_uts46_errors(errors));
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

// §3.3 "domain to ASCII" with beStrict false: UTS #46 ToASCII with CheckHyphens false, CheckBidi and
// CheckJoiners true, UseSTD3ASCIIRules false, nontransitional and without the DNS length check. Plain ASCII
// without "xn--" labels only needs lower-casing, as the standard allows.
Result<std::string> domain_to_ascii(const std::string& domain)
{
    const bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool punycode = std::ranges::any_of(split_on_dots(domain), [](std::string_view label) {
        return label.size() >= 4 && equals_ascii_case_insensitive(label.substr(0, 4), "xn--");
    });
    std::string result;
    if (ascii && !punycode) {
        result = domain;
    } else {
        Result<std::string> converted = uts46_to_ascii(domain);
        if (!converted) {
            return converted;
        }
        result = std::move(*converted);
    }
    std::ranges::transform(result, result.begin(), ascii_lower);
    if (result.empty()) {
        return fail("empty host");
    }
    if (std::ranges::any_of(result, [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
        return fail("forbidden code point in host");
    }
    return result;
}

// §3.5 "host parser" for special URLs, giving the serialised host.
Result<std::string> parse_host(std::string_view input)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            return fail("unclosed IPv6 address");
        }
        const Result<Ipv6> address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::unexpected(address.error());
        }
        return serialize_ipv6(*address);
    }
    const std::string domain = utf8_decode_without_bom(percent_decode(input));
    Result<std::string> ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) {
        return ascii_domain;
    }
    if (ends_in_a_number(*ascii_domain)) {
        return parse_ipv4(*ascii_domain);
    }
    return ascii_domain;
}

bool is_single_dot_segment(std::string_view segment)
{
    return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment)
{
    return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
           equals_ascii_case_insensitive(segment, "%2e.") || equals_ascii_case_insensitive(segment, "%2e%2e");
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http") {
        return 80;
    }
    if (scheme == "https") {
        return 443;
    }
    return std::nullopt;
}

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
};

constexpr int eof = -1;

} // namespace

// §4.4 "basic URL parser", the states that special URLs go through. `pointer` and `c` are the standard's.
class UrlParser {
public:
    UrlParser(std::string_view original, const Url* base) : original_(original), base_(base) {}

    Result<Url> run()
    {
        if (!is_valid_utf8(original_)) {
            return std::unexpected(*failure("not valid UTF-8"));
        }
        std::string_view trimmed = original_;
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) {
            trimmed.remove_prefix(1);
        }
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) {
            trimmed.remove_suffix(1);
        }
        for (const char ch : trimmed) {
            if (ch != '\t' && ch != '\n' && ch != '\r') {
                input_.push_back(ch);
            }
        }
        const auto end = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            c_ = pointer_ < end ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]) : eof;
            if (std::optional<Error> error = step()) {
                return std::unexpected(std::move(*error));
            }
            if (pointer_ >= end) {
                return std::move(url_);
            }
        }
    }

private:
    std::optional<Error> failure(std::string_view reason) const
    {
        return Error(fmt::format("invalid URL {}: {}", quoted(original_), reason));
    }

    [[nodiscard]] bool remaining_starts_with(char expected) const
    {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() && input_[next] == expected;
    }

    [[nodiscard]] bool is_slash() const { return c_ == '/' || c_ == '\\'; }

    [[nodiscard]] bool ends_authority() const { return c_ == eof || is_slash() || c_ == '?' || c_ == '#'; }

    std::optional<Error> step()
    {
        switch (state_) {
        case State::scheme_start:
            if (is_ascii_alpha(c_)) {
                buffer_.push_back(ascii_lower(static_cast<char>(c_)));
                state_ = State::scheme;
            } else {
                state_ = State::no_scheme;
                --pointer_;
            }
            break;
        case State::scheme:
            if (is_ascii_alpha(c_) || is_ascii_digit(c_) || c_ == '+' || c_ == '-' || c_ == '.') {
                buffer_.push_back(ascii_lower(static_cast<char>(c_)));
            } else if (c_ == ':') {
                if (buffer_ != "http" && buffer_ != "https") {
                    return failure(fmt::format("unsupported scheme \"{}\"", buffer_));
                }
                url_.scheme_ = std::exchange(buffer_, {});
                state_ = base_ != nullptr && base_->scheme_ == url_.scheme_ ? State::special_relative_or_authority
                                                                            : State::special_authority_slashes;
            } else {
                buffer_.clear();
                state_ = State::no_scheme;
                pointer_ = -1;
            }
            break;
        case State::no_scheme:
            if (base_ == nullptr) {
                return failure("relative URL without a base");
            }
            state_ = State::relative;
            --pointer_;
            break;
        case State::special_relative_or_authority:
            if (c_ == '/' && remaining_starts_with('/')) {
                state_ = State::special_authority_ignore_slashes;
                ++pointer_;
            } else {
                state_ = State::relative;
                --pointer_;
            }
            break;
        case State::relative:
            url_.scheme_ = base_->scheme_;
            if (is_slash()) {
                state_ = State::relative_slash;
            } else {
                copy_authority_from_base();
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (!begin_query_or_fragment() && c_ != eof) {
                    url_.query_.reset();
                    shorten_path();
                    state_ = State::path;
                    --pointer_;
                }
            }
            break;
        case State::relative_slash:
            if (is_slash()) {
                state_ = State::special_authority_ignore_slashes;
            } else {
                copy_authority_from_base();
                state_ = State::path;
                --pointer_;
            }
            break;
        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (c_ == '/' && remaining_starts_with('/')) {
                ++pointer_;
            } else {
                --pointer_;
            }
            break;
        case State::special_authority_ignore_slashes:
            if (!is_slash()) {
                state_ = State::authority;
                --pointer_;
            }
            break;
        case State::authority:
            return authority();
        case State::host:
            return host();
        case State::port:
            return port();
        case State::path_start:
            state_ = State::path;
            if (!is_slash()) {
                --pointer_;
            }
            break;
        case State::path:
            path();
            break;
        case State::query:
            if (c_ == '#') {
                url_.fragment_ = "";
                state_ = State::fragment;
            } else if (c_ != eof) {
                percent_encode(*url_.query_, c_, in_special_query_set);
            }
            break;
        case State::fragment:
            if (c_ != eof) {
                percent_encode(*url_.fragment_, c_, in_fragment_set);
            }
            break;
        }
        return std::nullopt;
    }

    // At "?" or "#": starts the (empty) query or fragment and says so.
    bool begin_query_or_fragment()
    {
        if (c_ == '?') {
            url_.query_ = "";
            state_ = State::query;
            return true;
        }
        if (c_ == '#') {
            url_.fragment_ = "";
            state_ = State::fragment;
            return true;
        }
        return false;
    }

    void copy_authority_from_base()
    {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    void shorten_path()
    {
        if (!url_.path_.empty()) {
            url_.path_.pop_back();
        }
    }

    std::optional<Error> authority()
    {
        if (c_ == '@') {
            if (at_sign_seen_) {
                buffer_.insert(0, "%40");
            }
            at_sign_seen_ = true;
            for (const char ch : buffer_) {
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(ch),
                               in_userinfo_set);
            }
            buffer_.clear();
        } else if (ends_authority()) {
            if (at_sign_seen_ && buffer_.empty()) {
                return failure("credentials without a host");
            }
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_.push_back(static_cast<char>(c_));
        }
        return std::nullopt;
    }

    std::optional<Error> host()
    {
        const bool port_follows = c_ == ':' && !inside_brackets_;
        if (port_follows || ends_authority()) {
            if (!port_follows) {
                --pointer_;
            }
            if (buffer_.empty()) {
                return failure("missing host");
            }
            Result<std::string> host = parse_host(buffer_);
            if (!host) {
                return failure(host.error().message());
            }
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = port_follows ? State::port : State::path_start;
            return std::nullopt;
        }
        if (c_ == '[') {
            inside_brackets_ = true;
        } else if (c_ == ']') {
            inside_brackets_ = false;
        }
        buffer_.push_back(static_cast<char>(c_));
        return std::nullopt;
    }

    std::optional<Error> port()
    {
        if (is_ascii_digit(c_)) {
            buffer_.push_back(static_cast<char>(c_));
            return std::nullopt;
        }
        if (!ends_authority()) {
            return failure("invalid port");
        }
        if (!buffer_.empty()) {
            const std::size_t first_significant = std::min(buffer_.find_first_not_of('0'), buffer_.size());
            const std::string_view digits = std::string_view(buffer_).substr(first_significant);
            unsigned value = 0;
            for (const char digit : digits.substr(0, 6)) {
                value = value * 10 + static_cast<unsigned>(digit - '0');
            }
            if (digits.size() > 5 || value > 65535) {
                return failure("port out of range");
            }
            const auto port = static_cast<std::uint16_t>(value);
            url_.port_ = port == default_port(url_.scheme_) ? std::nullopt : std::optional(port);
            buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return std::nullopt;
    }

    void path()
    {
        if (c_ == eof || is_slash() || c_ == '?' || c_ == '#') {
            const bool slash = is_slash();
            if (is_double_dot_segment(buffer_)) {
                shorten_path();
                if (!slash) {
                    url_.path_.emplace_back();
                }
            } else if (is_single_dot_segment(buffer_)) {
                if (!slash) {
                    url_.path_.emplace_back();
                }
            } else {
                url_.path_.push_back(buffer_);
            }
            buffer_.clear();
            begin_query_or_fragment();
        } else {
            percent_encode(buffer_, c_, in_path_set);
        }
    }

    std::string_view original_;
    const Url* base_;
    std::string input_;
    Url url_;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    std::ptrdiff_t pointer_ = 0;
    int c_ = eof;
};

Result<Url> Url::parse(std::string_view input, const Url* base)
{
    return UrlParser(input, base).run();
}

std::string Url::href() const
{
    std::string out = scheme_ + "://";
    if (!username_.empty() || !password_.empty()) {
        out += username_;
        if (!password_.empty()) {
            out += ':';
            out += password_;
        }
        out += '@';
    }
    out += host_;
    if (port_) {
        out += fmt::format(":{}", *port_);
    }
    out += path();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::uint16_t Url::port_or_default() const noexcept
{
    return port_.value_or(default_port(scheme_).value_or(0));
}

std::string Url::path() const
{
    std::string out;
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

QueryPairs Url::query_pairs() const
{
    return form_urlencoded_parse(query_.value_or(""));
}

void Url::set_query_pairs(const QueryPairs& pairs)
{
    std::string serialized = form_urlencoded_serialize(pairs);
    query_ = serialized.empty() ? std::nullopt : std::optional(std::move(serialized));
}

void Url::append_query_pair(std::string_view name, std::string_view value)
{
    QueryPairs pairs = query_pairs();
    pairs.emplace_back(name, value);
    set_query_pairs(pairs);
}

namespace {

// §5.2 "urlencoded byte serializer".
void append_form_urlencoded(std::string& out, std::string_view text)
{
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == ' ') {
            out.push_back('+');
        } else if (is_ascii_alpha(b) || is_ascii_digit(b) || b == '*' || b == '-' || b == '.' || b == '_') {
            out.push_back(ch);
        } else {
            append_percent_encoded_byte(out, b);
        }
    }
}

std::string form_urlencoded_decode(std::string_view bytes)
{
    std::string plus_as_space(bytes);
    std::ranges::replace(plus_as_space, '+', ' ');
    return utf8_decode_without_bom(percent_decode(plus_as_space));
}

} // namespace

std::string form_urlencoded_serialize(const QueryPairs& pairs)
{
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!std::exchange(first, false)) {
            out.push_back('&');
        }
        append_form_urlencoded(out, name);
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

QueryPairs form_urlencoded_parse(std::string_view input)
{
    QueryPairs pairs;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('&', start), input.size());
        const std::string_view sequence = input.substr(start, end - start);
        start = end + 1;
        if (sequence.empty()) {
            continue;
        }
        const std::size_t equals = sequence.find('=');
        const std::string_view name = sequence.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
        pairs.emplace_back(form_urlencoded_decode(name), form_urlencoded_decode(value));
    }
    return pairs;
}

} // namespace support
