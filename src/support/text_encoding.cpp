/*
 * Decodes bytes in the encodings of the Encoding Standard to UTF-8, and quotes text for display. A
 * label is looked up in a compile-time table that yields an index into the encoding list, and the
 * kind of that entry picks the decoder. UTF-8 and UTF-16 are decoded by the code here, single-byte
 * encodings through 128-entry tables built once per process, and the CJK ones through iconv
 * converters kept per thread. Decoding reports no errors: bytes that cannot be read become U+FFFD
 * in the output.
 */
#include "support/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <iconv.h>

#include <fmt/format.h>

#include "support/ascii.hpp"

namespace support {
namespace {

// Selects the branch of decode_with(). Encodings of one kind differ in their converter or
// overrides, if at all: GBK and gb18030 share both kind and converter, so they decode alike.
enum class Kind {
    utf8,
    utf16le,
    utf16be,
    single_byte,
    gb18030,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    replacement,
    x_user_defined,
};

// A byte whose table entry differs from what the C library's converter says for it.
struct ByteOverride {
    // Must be 0x80 or above: build_table() subtracts 0x80 to find the slot, and ASCII bytes are
    // not looked up in the table.
    unsigned char byte;
    char32_t code_point;
};

// One row of the list below. Its position matters, because labels, single-byte tables and cached
// converters are all found by the row's index.
struct Encoding {
    // Returned to callers of encoding_for_label(). build_table() also tests it for the "windows-"
    // prefix, so a renamed row can decode differently.
    std::string_view name;
    Kind kind;
    // Converter names to try in order: the C libraries of Linux and macOS do not agree on every name.
    std::array<const char*, 2> iconv_names{};
    std::array<ByteOverride, 2> overrides{};
    // How many overrides are in use. The rest are zero-filled and must not be applied, since they
    // would name byte 0.
    std::size_t override_count = 0;
};

// Encoding Standard §4.2: every encoding. The overrides are the places where glibc's tables disagree with
// the standard's indexes (checked byte by byte against index-*.txt).
constexpr std::array encodings{
    Encoding{"UTF-8", Kind::utf8},
    Encoding{"IBM866", Kind::single_byte, {"IBM866", "CP866"}},
    Encoding{"ISO-8859-2", Kind::single_byte, {"ISO-8859-2"}},
    Encoding{"ISO-8859-3", Kind::single_byte, {"ISO-8859-3"}},
    Encoding{"ISO-8859-4", Kind::single_byte, {"ISO-8859-4"}},
    Encoding{"ISO-8859-5", Kind::single_byte, {"ISO-8859-5"}},
    Encoding{"ISO-8859-6", Kind::single_byte, {"ISO-8859-6"}},
    Encoding{"ISO-8859-7", Kind::single_byte, {"ISO-8859-7"}},
    Encoding{"ISO-8859-8", Kind::single_byte, {"ISO-8859-8"}},
    Encoding{"ISO-8859-8-I", Kind::single_byte, {"ISO-8859-8"}},
    Encoding{"ISO-8859-10", Kind::single_byte, {"ISO-8859-10"}},
    Encoding{"ISO-8859-13", Kind::single_byte, {"ISO-8859-13"}},
    Encoding{"ISO-8859-14", Kind::single_byte, {"ISO-8859-14"}},
    Encoding{"ISO-8859-15", Kind::single_byte, {"ISO-8859-15"}},
    Encoding{"ISO-8859-16", Kind::single_byte, {"ISO-8859-16"}},
    Encoding{"KOI8-R", Kind::single_byte, {"KOI8-R"}},
    Encoding{"KOI8-U", Kind::single_byte, {"KOI8-U"}, {{{0xAE, U'\u045E'}, {0xBE, U'\u040E'}}}, 2},
    Encoding{"macintosh", Kind::single_byte, {"MACINTOSH", "MAC"}, {{{0xC6, U'\u2206'}, {0xF0, U'\uF8FF'}}}, 2},
    Encoding{"windows-874", Kind::single_byte, {"WINDOWS-874", "CP874"}},
    Encoding{"windows-1250", Kind::single_byte, {"CP1250"}},
    Encoding{"windows-1251", Kind::single_byte, {"CP1251"}},
    Encoding{"windows-1252", Kind::single_byte, {"CP1252"}},
    Encoding{"windows-1253", Kind::single_byte, {"CP1253"}},
    Encoding{"windows-1254", Kind::single_byte, {"CP1254"}},
    Encoding{"windows-1255", Kind::single_byte, {"CP1255"}, {{{0xCA, U'\u05BA'}}}, 1},
    Encoding{"windows-1256", Kind::single_byte, {"CP1256"}},
    Encoding{"windows-1257", Kind::single_byte, {"CP1257"}},
    Encoding{"windows-1258", Kind::single_byte, {"CP1258"}},
    Encoding{"x-mac-cyrillic", Kind::single_byte, {"MAC-CYRILLIC", "MACCYRILLIC"}, {{{0xFF, U'\u20AC'}}}, 1},
    Encoding{"GBK", Kind::gb18030, {"GB18030"}},
    Encoding{"gb18030", Kind::gb18030, {"GB18030"}},
    Encoding{"Big5", Kind::big5, {"BIG5-HKSCS"}},
    Encoding{"EUC-JP", Kind::euc_jp, {"CP932"}},
    Encoding{"ISO-2022-JP", Kind::iso_2022_jp, {"ISO-2022-JP"}},
    Encoding{"Shift_JIS", Kind::shift_jis, {"CP932", "SHIFT_JIS"}},
    Encoding{"EUC-KR", Kind::euc_kr, {"CP949", "EUC-KR"}},
    Encoding{"replacement", Kind::replacement},
    Encoding{"UTF-16BE", Kind::utf16be},
    Encoding{"UTF-16LE", Kind::utf16le},
    Encoding{"x-user-defined", Kind::x_user_defined},
};

// A linear search that runs while compiling, so the label table can name encodings by text yet
// store plain indexes. "UTF-8" gives 0, the first row.
constexpr std::size_t index_of(std::string_view name)
{
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        if (encodings[i].name == name) {
            return i;
        }
    }
    throw "unknown encoding name"; // only reachable at compile time: a typo in the label table
}

// One accepted spelling and the row of encodings it stands for; several labels may point to the
// same row.
struct Label {
    std::string_view label;
    std::size_t encoding;
};

// Gives each spelling in names the same encoding index. N is deduced from the array, so a label
// can be added with no count to update.
template <std::size_t N>
constexpr auto labels_of(std::string_view encoding, const std::array<std::string_view, N>& names)
{
    std::array<Label, N> result{};
    for (std::size_t i = 0; i < N; ++i) {
        result[i] = Label{names[i], index_of(encoding)};
    }
    return result;
}

// Concatenates the arrays of the single encodings into one flat table whose size is the sum of
// theirs.
template <typename... Arrays>
constexpr auto join(const Arrays&... arrays)
{
    std::array<Label, (std::tuple_size_v<Arrays> + ...)> result{};
    // Start of the next block. The comma fold runs left to right, so each copy lands behind the
    // one before: after the 6 labels of UTF-8, the 4 of IBM866 go to positions 6 to 9.
    std::size_t at = 0;
    ((std::ranges::copy(arrays, result.begin() + static_cast<std::ptrdiff_t>(at)), at += arrays.size()), ...);
    return result;
}

using L = std::string_view;

// Encoding Standard §4.2, the table of labels.
constexpr auto label_table = join(
    labels_of("UTF-8", std::array{L("unicode-1-1-utf-8"), L("unicode11utf8"), L("unicode20utf8"), L("utf-8"), L("utf8"),
                                  L("x-unicode20utf8")}),
    labels_of("IBM866", std::array{L("866"), L("cp866"), L("csibm866"), L("ibm866")}),
    labels_of("ISO-8859-2", std::array{L("csisolatin2"), L("iso-8859-2"), L("iso-ir-101"), L("iso8859-2"),
                                       L("iso88592"), L("iso_8859-2"), L("iso_8859-2:1987"), L("l2"), L("latin2")}),
    labels_of("ISO-8859-3", std::array{L("csisolatin3"), L("iso-8859-3"), L("iso-ir-109"), L("iso8859-3"),
                                       L("iso88593"), L("iso_8859-3"), L("iso_8859-3:1988"), L("l3"), L("latin3")}),
    labels_of("ISO-8859-4", std::array{L("csisolatin4"), L("iso-8859-4"), L("iso-ir-110"), L("iso8859-4"),
                                       L("iso88594"), L("iso_8859-4"), L("iso_8859-4:1988"), L("l4"), L("latin4")}),
    labels_of("ISO-8859-5", std::array{L("csisolatincyrillic"), L("cyrillic"), L("iso-8859-5"), L("iso-ir-144"),
                                       L("iso8859-5"), L("iso88595"), L("iso_8859-5"), L("iso_8859-5:1988")}),
    labels_of("ISO-8859-6",
              std::array{L("arabic"), L("asmo-708"), L("csiso88596e"), L("csiso88596i"), L("csisolatinarabic"),
                         L("ecma-114"), L("iso-8859-6"), L("iso-8859-6-e"), L("iso-8859-6-i"), L("iso-ir-127"),
                         L("iso8859-6"), L("iso88596"), L("iso_8859-6"), L("iso_8859-6:1987")}),
    labels_of("ISO-8859-7", std::array{L("csisolatingreek"), L("ecma-118"), L("elot_928"), L("greek"), L("greek8"),
                                       L("iso-8859-7"), L("iso-ir-126"), L("iso8859-7"), L("iso88597"), L("iso_8859-7"),
                                       L("iso_8859-7:1987"), L("sun_eu_greek")}),
    labels_of("ISO-8859-8", std::array{L("csiso88598e"), L("csisolatinhebrew"), L("hebrew"), L("iso-8859-8"),
                                       L("iso-8859-8-e"), L("iso-ir-138"), L("iso8859-8"), L("iso88598"),
                                       L("iso_8859-8"), L("iso_8859-8:1988"), L("visual")}),
    labels_of("ISO-8859-8-I", std::array{L("csiso88598i"), L("iso-8859-8-i"), L("logical")}),
    labels_of("ISO-8859-10", std::array{L("csisolatin6"), L("iso-8859-10"), L("iso-ir-157"), L("iso8859-10"),
                                        L("iso885910"), L("l6"), L("latin6")}),
    labels_of("ISO-8859-13", std::array{L("iso-8859-13"), L("iso8859-13"), L("iso885913")}),
    labels_of("ISO-8859-14", std::array{L("iso-8859-14"), L("iso8859-14"), L("iso885914")}),
    labels_of("ISO-8859-15", std::array{L("csisolatin9"), L("iso-8859-15"), L("iso8859-15"), L("iso885915"),
                                        L("iso_8859-15"), L("l9")}),
    labels_of("ISO-8859-16", std::array{L("iso-8859-16")}),
    labels_of("KOI8-R", std::array{L("cskoi8r"), L("koi"), L("koi8"), L("koi8-r"), L("koi8_r")}),
    labels_of("KOI8-U", std::array{L("koi8-ru"), L("koi8-u")}),
    labels_of("macintosh", std::array{L("csmacintosh"), L("mac"), L("macintosh"), L("x-mac-roman")}),
    labels_of("windows-874", std::array{L("dos-874"), L("iso-8859-11"), L("iso8859-11"), L("iso885911"), L("tis-620"),
                                        L("windows-874")}),
    labels_of("windows-1250", std::array{L("cp1250"), L("windows-1250"), L("x-cp1250")}),
    labels_of("windows-1251", std::array{L("cp1251"), L("windows-1251"), L("x-cp1251")}),
    labels_of("windows-1252",
              std::array{L("ansi_x3.4-1968"), L("ascii"), L("cp1252"), L("cp819"), L("csisolatin1"), L("ibm819"),
                         L("iso-8859-1"), L("iso-ir-100"), L("iso8859-1"), L("iso88591"), L("iso_8859-1"),
                         L("iso_8859-1:1987"), L("l1"), L("latin1"), L("us-ascii"), L("windows-1252"), L("x-cp1252")}),
    labels_of("windows-1253", std::array{L("cp1253"), L("windows-1253"), L("x-cp1253")}),
    labels_of("windows-1254", std::array{L("cp1254"), L("csisolatin5"), L("iso-8859-9"), L("iso-ir-148"),
                                         L("iso8859-9"), L("iso88599"), L("iso_8859-9"), L("iso_8859-9:1989"), L("l5"),
                                         L("latin5"), L("windows-1254"), L("x-cp1254")}),
    labels_of("windows-1255", std::array{L("cp1255"), L("windows-1255"), L("x-cp1255")}),
    labels_of("windows-1256", std::array{L("cp1256"), L("windows-1256"), L("x-cp1256")}),
    labels_of("windows-1257", std::array{L("cp1257"), L("windows-1257"), L("x-cp1257")}),
    labels_of("windows-1258", std::array{L("cp1258"), L("windows-1258"), L("x-cp1258")}),
    labels_of("x-mac-cyrillic", std::array{L("x-mac-cyrillic"), L("x-mac-ukrainian")}),
    labels_of("GBK", std::array{L("chinese"), L("csgb2312"), L("csiso58gb231280"), L("gb2312"), L("gb_2312"),
                                L("gb_2312-80"), L("gbk"), L("iso-ir-58"), L("x-gbk")}),
    labels_of("gb18030", std::array{L("gb18030")}),
    labels_of("Big5", std::array{L("big5"), L("big5-hkscs"), L("cn-big5"), L("csbig5"), L("x-x-big5")}),
    labels_of("EUC-JP", std::array{L("cseucpkdfmtjapanese"), L("euc-jp"), L("x-euc-jp")}),
    labels_of("ISO-2022-JP", std::array{L("csiso2022jp"), L("iso-2022-jp")}),
    labels_of("Shift_JIS", std::array{L("csshiftjis"), L("ms932"), L("ms_kanji"), L("shift-jis"), L("shift_jis"),
                                      L("sjis"), L("windows-31j"), L("x-sjis")}),
    labels_of("EUC-KR",
              std::array{L("cseuckr"), L("csksc56011987"), L("euc-kr"), L("iso-ir-149"), L("korean"),
                         L("ks_c_5601-1987"), L("ks_c_5601-1989"), L("ksc5601"), L("ksc_5601"), L("windows-949")}),
    labels_of("replacement", std::array{L("csiso2022kr"), L("hz-gb-2312"), L("iso-2022-cn"), L("iso-2022-cn-ext"),
                                        L("iso-2022-kr"), L("replacement")}),
    labels_of("UTF-16BE", std::array{L("unicodefffe"), L("utf-16be")}),
    labels_of("UTF-16LE", std::array{L("csunicode"), L("iso-10646-ucs-2"), L("ucs-2"), L("unicode"), L("unicodefeff"),
                                     L("utf-16"), L("utf-16le")}),
    labels_of("x-user-defined", std::array{L("x-user-defined")}));

// The rows decode() can select without a label, found by name so that they stay right when rows
// move.
constexpr std::size_t utf8_index = index_of("UTF-8");
constexpr std::size_t utf16be_index = index_of("UTF-16BE");
constexpr std::size_t utf16le_index = index_of("UTF-16LE");
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Finds the row for a label after trimming whitespace at both ends and ignoring case: " UTF8 "
// gives the UTF-8 row. An empty or unknown label gives nothing, and the callers decide what that
// means.
std::optional<std::size_t> lookup(std::string_view label)
{
    while (!label.empty() && ascii::is_whitespace(label.front())) {
        label.remove_prefix(1);
    }
    while (!label.empty() && ascii::is_whitespace(label.back())) {
        label.remove_suffix(1);
    }
    for (const Label& entry : label_table) {
        if (ascii::equals_ignoring_case(entry.label, label)) {
            return entry.encoding;
        }
    }
    return std::nullopt;
}

// Appends c as one to four UTF-8 bytes: U+20AC becomes E2 82 AC. The value is not checked, so
// callers must keep out surrogates and anything above U+10FFFF; decode_utf16() pairs or replaces
// surrogates before it calls this.
void append_code_point(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Encoding Standard §8.1.1 UTF-8 decoder: each maximal subpart of an ill-formed sequence is one U+FFFD.
void decode_utf8(std::string_view bytes, std::string& out)
{
    // Index of the current lead byte. It moves on by at least one in each round, so the loop ends.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Continuation bytes expected after the lead; lower and upper bound the next one. The
        // narrower bounds set below rule out overlong forms, surrogates and values above U+10FFFF.
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            // E0 followed by 80 to 9F would be overlong, and ED followed by A0 to BF would encode
            // a surrogate.
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            // F0 followed by 80 to 8F would be overlong, and F4 followed by 90 or more would pass
            // U+10FFFF.
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // A stray continuation byte, C0, C1, or F5 to FF: none of these can start a sequence,
            // so each gives its own U+FFFD.
            out.append(replacement_character);
            ++i;
            continue;
        }
        // Counts the continuation bytes that fit. The input may end before needed is reached,
        // which is handled like a broken sequence.
        std::size_t seen = 0;
        while (seen < needed && i + 1 + seen < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + 1 + seen]);
            if (b < lower || b > upper) {
                break;
            }
            // The narrowed bounds apply to the first continuation byte alone.
            lower = 0x80;
            upper = 0xBF;
            ++seen;
        }
        if (seen == needed) {
            out.append(bytes.substr(i, needed + 1));
        } else {
            // The byte that broke the sequence is not consumed: it starts the next round.
            out.append(replacement_character);
        }
        // Skips the lead and the bytes that fitted. E2 82 41 stops with seen at 1, gives one
        // U+FFFD, and 41 is then read as "A". E0 80 stops with seen at 0, so 80 gives a second
        // U+FFFD.
        i += 1 + seen;
    }
}

// Encoding Standard §14.2.1 shared UTF-16 decoder.
void decode_utf16(std::string_view bytes, bool big_endian, std::string& out)
{
    // A lead surrogate from the previous round that still waits for its trail half.
    std::optional<char16_t> lead_surrogate;
    std::size_t i = 0;
    // Takes whole two-byte units; an odd last byte is left for the check after the loop.
    for (; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        const auto unit = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
        if (lead_surrogate) {
            const char16_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                append_code_point(out, 0x10000 + ((char32_t{lead} - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            out.append(replacement_character);
            // The unit after a lone lead surrogate is decoded on its own.
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Nothing is written yet, because the next unit decides whether this becomes a
            // character or U+FFFD.
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append(replacement_character);
        } else {
            append_code_point(out, unit);
        }
    }
    // One U+FFFD covers whatever is left over, even when both a waiting lead surrogate and an odd
    // byte remain.
    if (lead_surrogate || i < bytes.size()) {
        out.append(replacement_character);
    }
}

// Move-only owner of an iconv descriptor that converts to UTF-8.
class Converter {
public:
    // Tries the names until one opens. When none does, or the encoding lists none, the descriptor
    // stays invalid; the convert methods check for that, so construction itself does not fail.
    explicit Converter(const Encoding& encoding)
    {
        for (const char* name : encoding.iconv_names) {
            if (name == nullptr) {
                break;
            }
            descriptor_ = iconv_open("UTF-8", name);
            if (descriptor_ != invalid()) {
                break;
            }
        }
    }
    // Leaves the source invalid, so that just one of the two objects closes the descriptor.
    Converter(Converter&& other) noexcept : descriptor_(std::exchange(other.descriptor_, invalid())) {}
    Converter& operator=(Converter&&) = delete;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter()
    {
        if (descriptor_ != invalid()) {
            iconv_close(descriptor_);
        }
    }

    [[nodiscard]] bool available() const { return descriptor_ != invalid(); }

    // One complete character's bytes, converted from the initial state; nothing when the library has no
    // mapping for them.
    [[nodiscard]] std::optional<std::string> convert_unit(std::string_view unit)
    {
        if (!available()) {
            return std::nullopt;
        }
        // Returns to the initial shift state, since the descriptor is reused and an earlier call
        // may have stopped midway.
        iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
        // iconv wants a pointer to non-const input, so it gets a copy.
        std::string input(unit);
        std::array<char, 32> output{};
        char* in = input.data();
        std::size_t in_left = input.size();
        char* out = output.data();
        std::size_t out_left = output.size();
        // Leftover input counts as a failure too, because the caller asked for exactly these bytes
        // as one character.
        if (iconv(descriptor_, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
            return std::nullopt;
        }
        // Converters that compose characters hold the last one back until flushed.
        if (iconv(descriptor_, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1)) {
            return std::nullopt;
        }
        // out_left has shrunk over both calls, so this length includes the flushed bytes.
        return std::string(output.data(), output.size() - out_left);
    }

    // A stateful stream through the library; an unmappable byte becomes U+FFFD and decoding goes on after it.
    void convert_stream(std::string_view bytes, std::string& result)
    {
        // Without a converter, ASCII still comes through and each other byte becomes one U+FFFD.
        if (!available()) {
            for (const char c : bytes) {
                if (ascii::is_ascii(static_cast<unsigned char>(c))) {
                    result.push_back(c);
                } else {
                    result.append(replacement_character);
                }
            }
            return;
        }
        iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
        std::string input(bytes);
        char* in = input.data();
        std::size_t in_left = input.size();
        std::array<char, 4096> buffer{};
        while (true) {
            char* out = buffer.data();
            std::size_t out_left = buffer.size();
            // Once the input is used up, one more call with null input makes the library write
            // what it still holds back.
            const bool flushing = in_left == 0;
            const std::size_t status = flushing ? iconv(descriptor_, nullptr, nullptr, &out, &out_left)
                                                : iconv(descriptor_, &in, &in_left, &out, &out_left);
            // Saved at once, because the append below may allocate and change errno.
            const int error = errno;
            // Done before the status is looked at: a failed call may have written good characters
            // up to the point where it stopped.
            result.append(buffer.data(), buffer.size() - out_left);
            if (status != static_cast<std::size_t>(-1)) {
                if (flushing) {
                    return;
                }
                continue;
            }
            if (error == E2BIG) {
                // The buffer was full. iconv has already advanced in and in_left, so the next
                // round goes on from there with an empty buffer.
                continue;
            }
            result.append(replacement_character);
            if (flushing || error == EINVAL) {
                return; // a sequence cut off by the end of the input
            }
            // Steps over the one byte that could not be converted. in_left is above zero here,
            // because a failed flush has already returned.
            ++in;
            --in_left;
        }
    }

private:
    // The value iconv_open returns on failure.
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

    iconv_t descriptor_ = invalid();
};

// EUC-JP's three-byte JIS X 0212 sequences have no Shift_JIS spelling, so they go to the library's EUC-JP.
constexpr Encoding jis0212_encoding{"EUC-JP", Kind::euc_jp, {"EUC-JP"}};

// Opening a converter loads its module and closing the last one unloads it, which costs far more than a
// feed's worth of decoding, so each thread keeps the converters it has used.
Converter& converter_for(const Encoding& encoding)
{
    // One slot for each row of encodings and a last one for jis0212_encoding. A descriptor carries
    // conversion state, which two threads must not share.
    thread_local std::array<std::optional<Converter>, encodings.size() + 1> converters;
    // The slot comes from the address, so encoding must refer to a row of encodings itself or to
    // jis0212_encoding; a copy would give a meaningless index.
    const std::size_t slot =
        &encoding == &jis0212_encoding ? encodings.size() : static_cast<std::size_t>(&encoding - encodings.data());
    if (!converters[slot]) {
        // Filled even when no name could be opened, so a failed open is not tried again on this
        // thread.
        converters[slot].emplace(encoding);
    }
    return *converters[slot];
}

// UTF-8 bytes of one code point, for the single-byte tables.
struct Mapped {
    std::array<char, 4> bytes{};
    unsigned char size = 0;
};

using SingleByteTable = std::array<Mapped, 128>;

// Keeps at most four bytes, the most one code point needs in UTF-8; longer text would be cut.
Mapped mapped_from(std::string_view utf8)
{
    Mapped mapped;
    mapped.size = static_cast<unsigned char>(std::min<std::size_t>(utf8.size(), 4));
    std::copy_n(utf8.begin(), mapped.size, mapped.bytes.begin());
    return mapped;
}

// Built once per process from the C library, byte by byte (so that converters which compose characters
// cannot), then corrected to the Encoding Standard's index.
SingleByteTable build_table(const Encoding& encoding)
{
    SingleByteTable table;
    // Opened for this build alone and closed on return; the finished table needs no converter.
    Converter converter(encoding);
    const bool windows = encoding.name.starts_with("windows-");
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        std::optional<std::string> text = converter.convert_unit(std::string(1, static_cast<char>(byte)));
        // The standard's windows-* indexes keep the C1 controls where Windows defines no character.
        if (!text && windows && byte <= 0x9F) {
            std::string c1;
            // If the converter rejects 0x81, for example, the byte becomes U+0081.
            append_code_point(c1, byte);
            text = c1;
        }
        // What still has no mapping decodes to U+FFFD. If no converter could be opened, that is
        // the whole table apart from the C1 fallback above and the overrides below.
        table[byte - 0x80] = mapped_from(text ? *text : replacement_character);
    }
    // Runs last, so that an override wins over the converter's answer.
    for (std::size_t i = 0; i < encoding.override_count; ++i) {
        std::string text;
        append_code_point(text, encoding.overrides[i].code_point);
        table[encoding.overrides[i].byte - 0x80] = mapped_from(text);
    }
    return table;
}

// The index must be that of a single_byte row. Slots of other kinds stay empty, and decoding
// through one would drop each non-ASCII byte.
const SingleByteTable& table_for(std::size_t encoding)
{
    // The first call builds the tables of all single-byte encodings together, and the language
    // makes other threads wait for it. Afterwards they are just read, so no lock is needed.
    static const auto tables = [] {
        std::array<SingleByteTable, encodings.size()> all{};
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            if (encodings[i].kind == Kind::single_byte) {
                all[i] = build_table(encodings[i]);
            }
        }
        return all;
    }();
    return tables[encoding];
}

void decode_single_byte(std::string_view bytes, std::size_t encoding, std::string& out)
{
    const SingleByteTable& table = table_for(encoding);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (ascii::is_ascii(b)) {
            out.push_back(c);
        } else {
            const Mapped& mapped = table[b - 0x80];
            out.append(mapped.bytes.data(), mapped.size);
        }
    }
}

constexpr bool in_range(unsigned char b, unsigned char low, unsigned char high)
{
    return b >= low && b <= high;
}

// The CJK decoders of the Encoding Standard (§10 to §13) share one shape: a lead byte, then one or more
// bytes, looked up in an index. The shapes and their error recovery are the standard's; the index lookups
// are the C library's. After a failed pair, an ASCII second byte is decoded again on its own.
class MultiByteDecoder {
public:
    // Keeps a view and references: the bytes and out must outlive the decoder, and the converter
    // belongs to the calling thread. The position is not reset, so one object decodes one input.
    MultiByteDecoder(std::string_view bytes, const Encoding& encoding, std::string& out)
        : bytes_(bytes), converter_(converter_for(encoding)), out_(out)
    {
    }

    // Serves GBK too. The second byte tells the forms apart: 0x30 to 0x39 begins a four-byte
    // sequence, while 0x40 to 0x7E or 0x80 to 0xFE completes a pair.
    void gb18030()
    {
        while (i_ < bytes_.size()) {
            const unsigned char b = at(i_);
            if (ascii::is_ascii(b)) {
                emit_byte(b);
            } else if (b == 0x80) {
                // A single 0x80 is the euro sign. It is settled before the lead-byte branches,
                // which would otherwise take it for the start of a pair.
                append_code_point(out_, U'\u20AC');
                ++i_;
            } else if (b == 0xFF) {
                fail(1);
            } else if (!has(1)) {
                return fail_at_end();
            } else if (const unsigned char second = at(i_ + 1); in_range(second, 0x30, 0x39)) {
                // Four-byte form: a bad third or fourth byte gives back everything after the lead.
                if (!has(2)) {
                    return fail_at_end();
                }
                if (!in_range(at(i_ + 2), 0x81, 0xFE)) {
                    // Uses up the lead alone: 81 30 41 gives U+FFFD, then "0" and "A".
                    fail(1);
                } else if (!has(3)) {
                    return fail_at_end();
                } else if (!in_range(at(i_ + 3), 0x30, 0x39)) {
                    fail(1);
                } else {
                    // All four bytes are in range, so a sequence without a mapping is used up
                    // whole and gives one U+FFFD.
                    lookup(4, 4);
                }
            } else if (in_range(second, 0x40, 0x7E) || in_range(second, 0x80, 0xFE)) {
                lookup(2, ascii::is_ascii(second) ? 1 : 2);
            } else {
                fail(ascii::is_ascii(second) ? 1 : 2);
            }
        }
    }

    // Bytes that stand alone are mapped by arithmetic; pairs go to the converter. 0xA0 and 0xFD to
    // 0xFF are neither a character nor a lead, so each becomes U+FFFD.
    void shift_jis()
    {
        while (i_ < bytes_.size()) {
            const unsigned char b = at(i_);
            if (ascii::is_ascii(b)) {
                emit_byte(b);
            } else if (b == 0x80) {
                append_code_point(out_, U'\u0080');
                ++i_;
            } else if (in_range(b, 0xA1, 0xDF)) {
                // Half-width katakana have the same order in Unicode: 0xB1 gives 0xFF61 + 0x10 =
                // U+FF71.
                append_code_point(out_, 0xFF61 + b - 0xA1);
                ++i_;
            } else if (in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC)) {
                if (!has(1)) {
                    return fail_at_end();
                }
                const unsigned char second = at(i_ + 1);
                if (in_range(second, 0x40, 0x7E) || in_range(second, 0x80, 0xFC)) {
                    lookup(2, ascii::is_ascii(second) ? 1 : 2);
                } else {
                    fail(ascii::is_ascii(second) ? 1 : 2);
                }
            } else {
                fail(1);
            }
        }
    }

    // The trail bytes form one range here, so it is passed twice to fill both pairs of bounds.
    void euc_kr() { pairs(0x41, 0xFE, 0x41, 0xFE); }

    // The trail bytes lie in two ranges; 0x7F to 0xA0 between them is refused without a lookup.
    void big5() { pairs(0x40, 0x7E, 0xA1, 0xFE); }

    // The lead byte picks one of three forms: 0x8E for half-width katakana, 0x8F for a three-byte
    // JIS X 0212 character, and 0xA1 to 0xFE for a JIS X 0208 pair.
    void euc_jp()
    {
        while (i_ < bytes_.size()) {
            const unsigned char b = at(i_);
            if (ascii::is_ascii(b)) {
                emit_byte(b);
                continue;
            }
            if (b != 0x8E && b != 0x8F && !in_range(b, 0xA1, 0xFE)) {
                fail(1);
                continue;
            }
            if (!has(1)) {
                return fail_at_end();
            }
            const unsigned char second = at(i_ + 1);
            if (b == 0x8E && in_range(second, 0xA1, 0xDF)) {
                // 8E B1 gives 0xFF61 + 0x10 = U+FF71, with no lookup.
                append_code_point(out_, 0xFF61 + second - 0xA1);
                i_ += 2;
            } else if (b == 0x8F && in_range(second, 0xA1, 0xFE)) {
                if (!has(2)) {
                    return fail_at_end();
                }
                const unsigned char third = at(i_ + 2);
                if (!in_range(third, 0xA1, 0xFE)) {
                    // The failed pair is (second, third): the lead 0x8F and second are consumed.
                    i_ += 1;
                    // 8F A1 41 uses up two bytes in all and leaves 41 to be read as "A"; 8F A1 FF
                    // uses up all three.
                    fail(ascii::is_ascii(third) ? 1 : 2);
                } else {
                    jis0212(second, third);
                }
            } else if (in_range(b, 0xA1, 0xFE) && in_range(second, 0xA1, 0xFE)) {
                jis0208(b, second);
            } else {
                // Also reached by 0x8E with a second byte above 0xDF, which has no katakana.
                fail(ascii::is_ascii(second) ? 1 : 2);
            }
        }
    }

private:
    // Does no bounds check: callers must first test has() or compare i_ with the size.
    [[nodiscard]] unsigned char at(std::size_t index) const { return static_cast<unsigned char>(bytes_[index]); }
    [[nodiscard]] bool has(std::size_t ahead) const { return i_ + ahead < bytes_.size(); }

    void emit_byte(unsigned char b)
    {
        out_.push_back(static_cast<char>(b));
        ++i_;
    }

    // Writes one U+FFFD however many bytes it uses up. consumed must be at least 1, or the calling
    // loop would not move on.
    void fail(std::size_t consumed)
    {
        out_.append(replacement_character);
        i_ += consumed;
    }

    // A sequence cut off by the end of the input gives one U+FFFD for all its bytes, and the jump
    // to the end finishes the work.
    void fail_at_end()
    {
        out_.append(replacement_character);
        i_ = bytes_.size();
    }

    // Looks up `length` bytes; on failure only `consumed_on_failure` of them are used up.
    void lookup(std::size_t length, std::size_t consumed_on_failure)
    {
        // The answer may hold more than one code point, as some Big5 pairs do. On failure, callers
        // pass 1 for a pair with an ASCII trail: 81 41 without a mapping gives U+FFFD and then
        // "A".
        if (std::optional<std::string> text = converter_.convert_unit(bytes_.substr(i_, length))) {
            out_.append(*text);
            i_ += length;
        } else {
            fail(consumed_on_failure);
        }
    }

    // The loop EUC-KR and Big5 share: a lead of 0x81 to 0xFE, then a trail byte in either of the
    // two ranges, both ends included. 0x80 and 0xFF cannot lead and give U+FFFD by themselves.
    void pairs(unsigned char low1, unsigned char high1, unsigned char low2, unsigned char high2)
    {
        while (i_ < bytes_.size()) {
            const unsigned char b = at(i_);
            if (ascii::is_ascii(b)) {
                emit_byte(b);
            } else if (in_range(b, 0x81, 0xFE)) {
                if (!has(1)) {
                    return fail_at_end();
                }
                const unsigned char second = at(i_ + 1);
                if (in_range(second, low1, high1) || in_range(second, low2, high2)) {
                    lookup(2, ascii::is_ascii(second) ? 1 : 2);
                } else {
                    fail(ascii::is_ascii(second) ? 1 : 2);
                }
            } else {
                fail(1);
            }
        }
    }

    // index-jis0208 is shared with Shift_JIS, whose converter matches the standard's index exactly, so the
    // EUC-JP pointer is spelt as the Shift_JIS pair with the same pointer.
    void jis0208(unsigned char lead, unsigned char trail)
    {
        // Both bytes are 0xA1 to 0xFE, so the pointer runs from 0 to 8835. A4 A2 gives 3 * 94 + 1
        // = 283, which is row 1 and cell 95.
        const unsigned pointer = (lead - 0xA1u) * 94u + (trail - 0xA1u);
        const unsigned row = pointer / 188u;
        const unsigned cell = pointer % 188u;
        // Shift_JIS leads skip 0xA0 to 0xDF and its trails skip 0x7F, hence two offsets for each
        // byte. Row 1 and cell 95 become 82 A0. The highest row, 46, gives 0xEF and the highest
        // cell, 187, gives 0xFC.
        const std::string pair{static_cast<char>(row + (row < 0x1F ? 0x81u : 0xC1u)),
                               static_cast<char>(cell + (cell < 0x3F ? 0x40u : 0x41u))};
        if (std::optional<std::string> text = converter_.convert_unit(pair)) {
            out_.append(*text);
            i_ += 2;
        } else {
            fail(2);
        }
    }

    void jis0212(unsigned char lead, unsigned char trail)
    {
        // The arguments are the second and third bytes of the sequence; the 0x8F before them is
        // put back for the converter.
        const std::string triple{'\x8F', static_cast<char>(lead), static_cast<char>(trail)};
        // converter_ was opened for CP932 here, so this lookup uses a second converter from the
        // same per-thread cache.
        if (std::optional<std::string> text = converter_for(jis0212_encoding).convert_unit(triple)) {
            out_.append(*text);
            i_ += 3;
        } else {
            fail(3);
        }
    }

    std::string_view bytes_;
    // Index of the first byte not decoded yet. Each path through a decoding loop must advance it
    // or leave the loop.
    std::size_t i_ = 0;
    Converter& converter_;
    std::string& out_;
};

void decode_with(std::size_t index, std::string_view bytes, std::string& out)
{
    // Must stay a reference into encodings, because converter_for() works out its slot from the
    // address.
    const Encoding& encoding = encodings[index];
    switch (encoding.kind) {
        case Kind::utf8:
            return decode_utf8(bytes, out);
        case Kind::utf16le:
            return decode_utf16(bytes, false, out);
        case Kind::utf16be:
            return decode_utf16(bytes, true, out);
        case Kind::single_byte:
            return decode_single_byte(bytes, index, out);
        case Kind::gb18030:
            return MultiByteDecoder(bytes, encoding, out).gb18030();
        case Kind::big5:
            return MultiByteDecoder(bytes, encoding, out).big5();
        case Kind::euc_jp:
            return MultiByteDecoder(bytes, encoding, out).euc_jp();
        case Kind::shift_jis:
            return MultiByteDecoder(bytes, encoding, out).shift_jis();
        case Kind::euc_kr:
            return MultiByteDecoder(bytes, encoding, out).euc_kr();
        case Kind::iso_2022_jp:
            // Escape sequences switch character sets in mid-text, so the bytes go through as one
            // stream; convert_unit() would reset that state before each character.
            return converter_for(encoding).convert_stream(bytes, out);
        case Kind::replacement:
            // The whole input, however long, becomes a single U+FFFD; empty input stays empty.
            if (!bytes.empty()) {
                out.append(replacement_character);
            }
            return;
        case Kind::x_user_defined:
            for (const char c : bytes) {
                const auto b = static_cast<unsigned char>(c);
                // The upper half maps in order to the private use area: 0x80 gives U+F780 and 0xFF
                // gives U+F7FF.
                ascii::is_ascii(b) ? out.push_back(c) : append_code_point(out, 0xF780 + b - 0x80);
            }
            return;
    }
}

} // namespace

// The view points at a string literal in the table, so it stays valid for the life of the program.
// "latin1" gives "windows-1252".
std::optional<std::string_view> encoding_for_label(std::string_view label)
{
    if (const std::optional<std::size_t> index = lookup(label)) {
        return encodings[*index].name;
    }
    return std::nullopt;
}

std::string decode(std::string_view bytes, std::string_view label)
{
    // An unknown label is not an error: the bytes are then read as UTF-8.
    std::size_t index = lookup(label).value_or(utf8_index);
    // A byte order mark beats the label and is removed before decoding: FF FE 41 00 labelled
    // "utf-8" gives "A". The three marks differ in their first byte, so at most one can match.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        index = utf8_index;
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        index = utf16be_index;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        index = utf16le_index;
        bytes.remove_prefix(2);
    }
    std::string out;
    // A starting size, not a limit: one input byte can become three bytes of UTF-8.
    out.reserve(bytes.size());
    decode_with(index, bytes, out);
    return out;
}

// Neither looks for a byte order mark nor removes one: a leading EF BB BF is an ordinary U+FEFF
// here and stays in the result.
std::string utf8_decode_without_bom(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    decode_utf8(bytes, out);
    return out;
}

// Well-formed input decodes to itself, while a broken sequence is replaced by different bytes. A
// U+FFFD already present in the input is well formed and does not make it invalid; empty input is
// valid.
bool is_valid_utf8(std::string_view bytes)
{
    return utf8_decode_without_bom(bytes) == bytes;
}

// Puts text between double quotes so that control characters cannot disturb the place where it is
// shown; a newline appears as \x0a.
std::string quoted(std::string_view text)
{
    // Decided once for the whole text: a single bad byte makes all bytes from 0x80 up appear
    // escaped. The Latin-1 bytes 63 61 66 E9 come out as "caf\xe9", while the same word in valid
    // UTF-8 keeps its accent.
    const bool utf8 = is_valid_utf8(text);
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so that a literal \x0a in the text can be told from an
        // escaped newline.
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

} // namespace support
