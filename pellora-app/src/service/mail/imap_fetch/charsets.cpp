#include "service/mail/imap_fetch/charsets.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include "text.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

using Converter = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

// ICU's detector names a charset only at this confidence or above (of 100). Real Chinese, Japanese and
// Korean text scores 100 in the encoding it is in, and Western prose 60 to 80 in its Latin charset, while
// the guesses for short or ambiguous text stay below 40.
constexpr int32_t kDetectorConfidence = 50;

// Mislabels read as the superset their senders' programs really wrote.
constexpr std::pair<std::string_view, std::string_view> kSupersets[] = {
    {"gb2312", kChineseCharset},       {"gbk", kChineseCharset},          {"x-gbk", kChineseCharset},
    {"cp936", kChineseCharset},        {"gb_2312-80", kChineseCharset},   {"euc-cn", kChineseCharset},
    {"x-euc-cn", kChineseCharset},     {"csgb2312", kChineseCharset},     {"chinese", kChineseCharset},
    {"gb18030", kChineseCharset},      {"euc-kr", "windows-949"},         {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"}, {"ks_c_5601", "windows-949"},      {"ksc5601", "windows-949"},
    {"cp949", "windows-949"},          {"windows-949", "windows-949"},    {"iso-8859-1", kWesternCharset},
    {"us-ascii", kWesternCharset},     {"windows-1252", kWesternCharset}, {"utf-8", kUtf8Charset},
};

// Labels senders write that ICU knows under another name.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"iso-8859-16", kRomanianCharset}, {"iso8859-16", kRomanianCharset}, {"iso_8859-16", kRomanianCharset},
    {"iso_8859-16:2001", kRomanianCharset}, {"iso-ir-226", kRomanianCharset}, {"latin10", kRomanianCharset},
    {"l10", kRomanianCharset},
};

// "win-1251", "win1251", "win_1251": the Windows code page of that number.
std::optional<std::string> windows_code_page(std::string_view label) {
    if (!label.starts_with("win") || label.starts_with("windows")) return std::nullopt;
    label.remove_prefix(3);
    if (label.starts_with('-') || label.starts_with('_')) label.remove_prefix(1);
    if (label.size() != 4 || !label.starts_with("125") || label[3] < '0' || label[3] > '8') return std::nullopt;
    return "windows-" + std::string(label);
}

// Characters of a charset name; anything else (a path separator, a comma that would pass converter
// options) is refused before the label reaches ICU.
bool is_label_text(std::string_view label) {
    return !label.empty() && label.size() <= 64 && std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
               c == ':';
    });
}

Converter open_converter(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(name, &status), &ucnv_close);
    if (U_FAILURE(status)) c.reset();
    return c;
}

// ICU's own name for the converter a label opens; ICU compares labels ignoring case and everything but
// letters and digits.
std::optional<std::string> icu_name(const std::string& label) {
    Converter c = open_converter(label.c_str());
    if (!c) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const char* name = ucnv_getName(c.get(), &status);
    if (U_FAILURE(status) || !name) return std::nullopt;
    return std::string(name);
}

// ICU's name of each mislabel -> the charset read in its place, so that every alias of a mislabel
// ("csISOLatin1", "ks_c_5601") is read as it is.
const std::map<std::string, std::string, std::less<>>& superset_by_icu_name() {
    static const auto* map = [] {
        auto* m = new std::map<std::string, std::string, std::less<>>();
        for (const auto& [label, superset] : kSupersets) {
            if (auto name = icu_name(std::string(label))) m->emplace(*name, superset);
        }
        return m;
    }();
    return *map;
}

std::optional<std::string> resolve(const std::string& label) {
    for (const auto& [mislabel, superset] : kSupersets) {
        if (label == mislabel) return std::string(superset);
    }
    for (const auto& [alias, charset] : kAliases) {
        if (label == alias) return std::string(charset);
    }
    auto name = icu_name(windows_code_page(label).value_or(label));
    if (!name) return std::nullopt;
    const auto& supersets = superset_by_icu_name();
    if (auto it = supersets.find(*name); it != supersets.end()) return it->second;
    return name;
}

// The label without its last "-" or "_" piece when that piece is letters only ("big5_tw" -> "big5").
std::optional<std::string> without_letter_suffix(const std::string& label) {
    size_t cut = label.find_last_of("-_");
    if (cut == std::string::npos || cut == 0 || cut + 1 == label.size()) return std::nullopt;
    std::string_view suffix = std::string_view(label).substr(cut + 1);
    if (!std::ranges::all_of(suffix, [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
    return label.substr(0, cut);
}

// Each undecodable sequence becomes U+FFFD and clears `*clean`; the converter goes on in the state it
// was in, so a stateful charset keeps its shift state past the bad bytes.
void substitute_and_note(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                         UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;
    if (auto* clean = static_cast<bool*>(const_cast<void*>(context))) *clean = false;
    *status = U_ZERO_ERROR;
    static constexpr UChar kSubstitute = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &kSubstitute, 1, 0, status);
}

std::u16string to_utf16(std::string_view bytes, UConverter* c, bool* clean) {
    UConverterToUCallback old_action = nullptr;
    const void* old_context = nullptr;
    UErrorCode set_status = U_ZERO_ERROR;
    bool ok = true;
    ucnv_setToUCallBack(c, substitute_and_note, &ok, &old_action, &old_context, &set_status);
    std::u16string out;
    const char* source = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    UChar buf[2048];
    for (;;) {
        UChar* target = buf;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(c, &target, buf + std::size(buf), &source, end, nullptr, TRUE, &status);
        out.append(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(target - buf));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) {
            ok = false;
            out.push_back(u'\uFFFD');
        }
        break;
    }
    if (clean) *clean = ok;
    return out;
}

// Bytes in a charset ICU has no converter for, through the C library's iconv.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* charset) {
    gsize written = 0;
    gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset, nullptr, &written, nullptr);
    if (!out) return std::nullopt;
    std::string s(out, written);
    g_free(out);
    return s;
}

std::string utf16_to_utf8(const std::u16string& s) {
    std::string out(s.size() * 3, '\0');
    int32_t length = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), 0xFFFD,
                       &substitutions, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<size_t>(length));
    return out;
}

// Whether bytes valid in GB18030 read as Chinese rather than as Latin letters with accents: more than
// half of their two-byte characters end in a byte of 0x80 or above, as every GB2312 character does.
// Accented Latin text seen as GB18030 pairs each accented letter with the ASCII letter after it
// ("M\xFCller"), which ICU's detector, unsure on a few words, does not tell apart.
bool reads_as_double_byte_text(std::string_view bytes) {
    size_t pairs = 0;
    size_t high_trails = 0;
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80 || i + 1 >= bytes.size()) {
            ++i;
            continue;
        }
        const auto trail = static_cast<unsigned char>(bytes[i + 1]);
        if (trail >= 0x30 && trail <= 0x39) {  // a four-byte character
            i += 4;
            continue;
        }
        ++pairs;
        if (trail >= 0x80) ++high_trails;
        i += 2;
    }
    return high_trails * 2 > pairs;
}

// US-ASCII under any of its names.
bool is_ascii_label(std::string_view label) {
    std::string l = text::ascii_lowercase(text::trim(label));
    if (!is_label_text(l)) return false;
    return icu_name(l) == std::optional<std::string>("US-ASCII");
}

}  // namespace

std::optional<std::string> charset_for_label(std::string_view label) {
    std::string l = text::ascii_lowercase(text::trim(label));
    l = l.substr(0, l.find('*'));  // RFC 2231 language
    if (!is_label_text(l)) return std::nullopt;
    if (auto name = resolve(l)) return name;
    std::optional<std::string> shorter = without_letter_suffix(l);
    if (shorter) {
        if (auto name = resolve(*shorter)) return name;
    }
    if (l.starts_with("x-") && l.size() > 2) return resolve(l.substr(2));
    return std::nullopt;
}

std::string convert_to_utf8(std::string_view bytes, const std::string& charset) {
    if (charset == kUtf8Charset) return text::to_valid_utf8(bytes);
    if (charset == kRomanianCharset) {
        // A single-byte charset in which every byte is a character; without iconv's table, its Latin-2 sibling.
        if (auto s = iconv_to_utf8(bytes, charset.c_str())) return *s;
        return convert_to_utf8(bytes, "windows-1250");
    }
    Converter c = open_converter(charset.c_str());
    if (!c) return text::to_valid_utf8(bytes);
    return utf16_to_utf8(to_utf16(bytes, c.get(), nullptr));
}

bool converts_cleanly(std::string_view bytes, const std::string& charset) {
    if (charset == kUtf8Charset) return text::is_valid_utf8(bytes);
    if (charset == kRomanianCharset) return true;
    Converter c = open_converter(charset.c_str());
    if (!c) return false;
    bool clean = true;
    to_utf16(bytes, c.get(), &clean);
    return clean;
}

std::string detected_charset(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
    if (U_SUCCESS(status)) {
        ucsdet_setText(detector.get(), bytes.data(),
                       static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX)), &status);
        const UCharsetMatch* match = U_SUCCESS(status) ? ucsdet_detect(detector.get(), &status) : nullptr;
        if (match && U_SUCCESS(status) && ucsdet_getConfidence(match, &status) >= kDetectorConfidence) {
            const char* name = ucsdet_getName(match, &status);
            if (name && U_SUCCESS(status)) {
                if (auto charset = charset_for_label(name)) return *charset;
            }
        }
    }
    std::string chinese(kChineseCharset);
    return converts_cleanly(bytes, chinese) && reads_as_double_byte_text(bytes) ? chinese
                                                                                : std::string(kWesternCharset);
}

bool is_stateful_charset(const std::string& charset) {
    if (charset == kUtf8Charset || charset == kRomanianCharset) return false;
    Converter c = open_converter(charset.c_str());
    if (!c) return false;
    switch (ucnv_getType(c.get())) {
        case UCNV_ISO_2022:
        case UCNV_HZ:
        case UCNV_UTF7:
        case UCNV_IMAP_MAILBOX:
        case UCNV_EBCDIC_STATEFUL:
        case UCNV_SCSU:
        case UCNV_BOCU1:
            return true;
        default:
            return false;
    }
}

std::string decode_labelled_text(std::string_view bytes, std::string_view label) {
    bool valid_utf8 = text::is_valid_utf8(bytes);
    if (text::is_blank(label))
        return valid_utf8 ? std::string(bytes) : convert_to_utf8(bytes, std::string(kWesternCharset));
    std::optional<std::string> charset = charset_for_label(label);
    // 8-bit bytes under a 7-bit label: the label says nothing of them.
    if (!charset || (!valid_utf8 && is_ascii_label(label)))
        return valid_utf8 ? std::string(bytes) : convert_to_utf8(bytes, detected_charset(bytes));
    // Valid UTF-8 labelled UTF-8 converts to itself.
    if ((*charset == kWesternCharset || *charset == kUtf8Charset) && valid_utf8) return std::string(bytes);
    return convert_to_utf8(bytes, *charset);
}

}  // namespace pellora::app
