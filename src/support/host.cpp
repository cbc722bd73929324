/*
 * Turns the host text of a URL into one canonical spelling or an error. A leading bracket leads to
 * the IPv6 code, which parses into eight 16-bit pieces and prints them again. Other text is
 * percent-decoded, converted to an ASCII domain and then examined once more: if its last label is
 * a number, the IPv4 parser decides, and its failure is final. That order matters, because
 * decoding and Unicode mapping can produce digits, dots and forbidden characters that the raw
 * input does not show. The ICU processor, one per thread, is the only state kept between calls.
 */
#include "support/host.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <unicode/uidna.h>

#include "support/ascii.hpp"
#include "support/percent_encoding.hpp"
#include "support/text_encoding.hpp"

namespace support {
namespace {

// §3.2 forbidden host and domain code points.
constexpr bool is_forbidden_host_code_point(unsigned char b)
{
    // The length is given because the literal starts with a NUL, at which a view built from the
    // bare pointer would end.
    constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

constexpr bool is_forbidden_domain_code_point(unsigned char b)
{
    return is_forbidden_host_code_point(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// §3.5 "IPv6 parser", kept as one function that follows the standard's steps line by line: split
// into parts, its shared pointer and compress index would have to travel between them.
Result<Ipv6> parse_ipv6(std::string_view input)
{
    Ipv6 address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Reading past the end gives -1, so the lookahead below needs no bounds checks; the unsigned
    // cast keeps a byte 0xFF from looking like that end mark.
    const auto at = [&](std::size_t index) -> int {
        return index < input.size() ? static_cast<unsigned char>(input[index]) : -1;
    };
    const auto invalid = [] { return fail("invalid IPv6 address"); };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return invalid();
        }
        // The gap takes one piece index of its own, left zero, and compress marks the piece after
        // it: in "::1" the 1 is first stored at index 1.
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != -1) {
        // Text is left but all eight pieces are filled; this also keeps the writes to address in
        // range.
        if (piece_index == 8) {
            return invalid();
        }
        // The colon after a piece is consumed together with that piece, so one found here is the
        // second of a "::". A second gap would make the zero counts ambiguous.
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
        // A fifth hex digit is left unread and fails the separator check below.
        while (length < 4 && ascii::is_hex_digit(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(ascii::hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) {
                return invalid();
            }
            // The digits just read as hex belong to a dotted IPv4 tail, so they are read again as
            // decimal. The tail fills two pieces, hence the last index it may start at is 6.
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
                if (!ascii::is_digit(at(pointer))) {
                    return invalid();
                }
                while (ascii::is_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // Checked after each digit, so a long run of digits cannot overflow the
                    // number.
                    if (*ipv4_piece > 255) {
                        return invalid();
                    }
                    ++pointer;
                }
                // Two decimal numbers share one piece: 192.168 becomes 192 * 256 + 168 = 0xC0A8.
                // The index moves on after the second and fourth number.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return invalid();
            }
            // The inner loop has read to the end of the input, so nothing can follow the dotted
            // tail.
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon at the end is an error, while in "1::" the second colon is still
            // there and opens a gap on the next pass.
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
        // Moves the pieces after the gap to the end, last one first, leaving zeros between.
        // "1::2:3" holds 1,0,2,3 with compress at 2, so 3 goes to index 7 and 2 to index 6.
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
    // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
    // the earlier of two equal runs.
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
            // After an earlier piece its colon is already written, so one more completes the "::";
            // at index 0 both are needed. Pieces 1,0,0,0,0,0,2,3 give "[1::2:3]".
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

// Gives at least one part, even for empty input, so callers may use back() unchecked. Neighbouring
// dots and a dot at the end give empty parts. The parts are views into the input and must not
// outlive it.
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
    // A bare "0x" has no digits left and counts as 0. With a plain leading zero the rest is octal:
    // "010" is 8 and "08" is no number. A single "0" stays decimal.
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
        const bool digit = radix == 16 ? ascii::is_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + radix));
        if (!digit) {
            return std::nullopt;
        }
        // Capping at each step keeps the next multiplication far below the limit of 64 bits,
        // however long the input is.
        value = std::min(value * radix + static_cast<unsigned>(ascii::hex_value(c)), too_big);
    }
    return value;
}

// §3.5 "ends in a number checker".
bool ends_in_a_number(std::string_view input)
{
    std::vector<std::string_view> parts = split_on_dots(input);
    // One dot at the end is ignored, so "1.2.3.4." still counts as an address.
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return ascii::is_digit(c); })) {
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
    // Each number but the last stands for one byte. The list has at least one entry here, so end()
    // - 1 is valid.
    if (std::any_of(numbers.begin(), numbers.end() - 1, [](std::uint64_t n) { return n > 255; })) {
        return fail("invalid IPv4 address");
    }
    // The last number fills all the bytes the others leave: below 256 after three numbers, below
    // 2^32 when alone. A value capped at 2^32 fails even the widest limit.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return fail("invalid IPv4 address");
    }
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // The earlier numbers go in from the top byte down: "1.256" is (1 << 24) + 256, printed as
        // 1.0.1.0.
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
    // Opened on a thread's first use and closed when the thread ends. A failed open is kept as
    // null, so later calls on that thread report the same failure without another try.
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
    // The raw bits appear only when none of the listed errors is set, so the message is never
    // empty.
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
    // A quarter of the int32_t range also leaves room for the doubled buffer size, which is cast
    // to int32_t below.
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
        // On overflow ICU returns the length it needs, so the call is repeated with that size and
        // a fresh status, since ICU does nothing when given a failed one. Requiring growth keeps
        // this from looping; an overflow without it is reported as a failure below.
        if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(length) > out.size()) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) {
            return fail("host {} could not be converted to ASCII: {}", quoted(domain), u_errorName(status));
        }
        // ICU reports an invalid name here and not in status, so a successful call can still carry
        // errors.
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
    const bool all_ascii = std::ranges::all_of(domain, [](unsigned char c) { return ascii::is_ascii(c); });
    // An "xn--" label in any position sends the whole domain through ICU, because its Punycode has
    // to be checked even though it is plain ASCII.
    const bool punycode = std::ranges::any_of(split_on_dots(domain), [](std::string_view label) {
        return label.size() >= 4 && ascii::equals_ignoring_case(label.substr(0, 4), "xn--");
    });
    std::string result;
    if (all_ascii && !punycode) {
        result = domain;
    } else {
        Result<std::string> converted = uts46_to_ascii(domain);
        if (!converted) {
            return converted;
        }
        result = std::move(*converted);
    }
    result = ascii::to_lower(result);
    // Checked after conversion, since UTS #46 can map text away entirely, as with a lone soft
    // hyphen.
    if (result.empty()) {
        return fail("empty host");
    }
    // Also on the converted text: a fullwidth slash, for example, becomes a plain "/". A "%" left
    // over from double encoding, as in "%2541", is refused here too.
    if (std::ranges::any_of(result,
                            [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
        return fail("forbidden code point in host");
    }
    return result;
}

} // namespace

// §3.5 "host parser" for special URLs.
Result<std::string> parse_host(std::string_view input)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            return fail("unclosed IPv6 address");
        }
        // The text between the brackets is not percent-decoded, and "[]" fails as an address with
        // no pieces.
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

} // namespace support
