#include "service/mail/imap_fetch/charsets.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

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
    auto name = icu_name(label);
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

std::u16string to_utf16(std::string_view bytes, UConverter* c, bool* clean) {
    UConverterToUCallback old_action = nullptr;
    const void* old_context = nullptr;
    UErrorCode set_status = U_ZERO_ERROR;
    ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, &old_action, &old_context, &set_status);
    std::u16string out;
    const char* source = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    UChar buf[2048];
    for (;;) {
        UChar* target = buf;
        const char* const before = source;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(c, &target, buf + std::size(buf), &source, end, nullptr, TRUE, &status);
        out.append(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(target - buf));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_SUCCESS(status)) return out;
        // An undecodable sequence: the converter has stepped past it.
        if (clean) *clean = false;
        out.push_back(u'\uFFFD');
        ucnv_reset(c);
        if (source == before && target == buf) ++source;  // never stall on a sequence it did not step past
        if (source >= end) return out;
    }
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
    Converter c = open_converter(charset.c_str());
    if (!c) return text::to_valid_utf8(bytes);
    return utf16_to_utf8(to_utf16(bytes, c.get(), nullptr));
}

bool converts_cleanly(std::string_view bytes, const std::string& charset) {
    if (charset == kUtf8Charset) return text::is_valid_utf8(bytes);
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
    return converts_cleanly(bytes, chinese) ? chinese : std::string(kWesternCharset);
}

std::string decode_labelled_text(std::string_view bytes, std::string_view label) {
    bool valid_utf8 = text::is_valid_utf8(bytes);
    if (text::is_blank(label))
        return valid_utf8 ? std::string(bytes) : convert_to_utf8(bytes, std::string(kWesternCharset));
    std::optional<std::string> charset = charset_for_label(label);
    if (!charset) return valid_utf8 ? std::string(bytes) : convert_to_utf8(bytes, detected_charset(bytes));
    // Valid UTF-8 labelled UTF-8 converts to itself.
    if ((*charset == kWesternCharset || *charset == kUtf8Charset) && valid_utf8) return std::string(bytes);
    return convert_to_utf8(bytes, *charset);
}

}  // namespace pellora::app
