// Charset labels as senders write them, and text in those charsets converted to UTF-8, over ICU's
// converters; shared by the header decoding and the body text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellora::app {

// The names `charset_for_label` gives for the charsets the mail code treats specially.
inline constexpr std::string_view kUtf8Charset = "UTF-8";
inline constexpr std::string_view kWesternCharset = "windows-1252";
inline constexpr std::string_view kChineseCharset = "gb18030";
// Romanian's ISO charset, which ICU lacks: converted through iconv.
inline constexpr std::string_view kRomanianCharset = "ISO-8859-16";

// The converter a label names, looked up leniently: letter case, "-", "_" and spaces do not count, nor an
// RFC 2231 language ("utf-8*zh"); every alias ICU knows counts; a label ICU does not know is tried without
// a trailing region or variant ("big5_tw", "utf-8-sig") and without an "x-" prefix. The common mislabels
// name their supersets: GB2312 and GBK read as GB18030, EUC-KR and ks_c_5601-1987 as windows-949,
// ISO-8859-1 and US-ASCII as windows-1252. Labels ICU does not know under that name ("win-1251",
// "iso-8859-16") are looked up in a table of aliases. Nothing for an empty label, one of characters no charset name
// holds, or one no converter answers to.
std::optional<std::string> charset_for_label(std::string_view label);

// Bytes in a charset `charset_for_label` gave, as UTF-8; each undecodable sequence becomes U+FFFD.
std::string convert_to_utf8(std::string_view bytes, const std::string& charset);

// Whether the bytes hold no sequence that is undecodable in that charset.
bool converts_cleanly(std::string_view bytes, const std::string& charset);

// The charset of 8-bit text that carries no usable label and is not UTF-8: ICU's detector's when it is
// sure, else GB18030 (the likeliest for this user) when the bytes are valid in it and read as two-byte
// text rather than as accented Latin letters, else windows-1252. Bodies and raw header text alike.
std::string detected_charset(std::string_view bytes);

// Whether the charset (a name `charset_for_label` gave) shifts between character sets with escape
// sequences (ISO-2022-JP, HZ, UTF-7), so that each encoded word must be converted on its own.
bool is_stateful_charset(const std::string& charset);

// Text in the charset a label names; valid UTF-8 under an empty, ASCII or Latin-1 label is read as
// UTF-8 (what such mail mostly holds); an unknown label, and other 8-bit bytes under US-ASCII, are read
// as unlabelled text is.
std::string decode_labelled_text(std::string_view bytes, std::string_view label);

}  // namespace pellora::app
