// MIME content extraction: one raw message, parsed by GMime, turned into the body record the core keeps
// (plain text, preview, HTML with its cid images inlined, attachment descriptors with their part paths).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailbox.hpp"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeHeader GMimeHeader;

namespace pellora::app {

// One mailbox of an address header, its name decoded.
struct ParsedAddress {
    std::string address;              // local@domain
    std::optional<std::string> name;  // the display name (or the comment of "addr (Name)")
    std::string display;              // "Name <addr>", the name quoted where it needs it; the bare address without
};

// A parsed message; owns the GMime objects.
class ParsedMessage {
public:
    // A header block GMime refuses or misreads is mended first (white space before it, two Content-Type
    // fields, no blank line after it); a text it makes no message of at all is read leniently, its
    // fields over the rest as plain text. Fails only for a text of nothing but white space.
    static std::expected<ParsedMessage, std::string> parse(std::string_view raw);
    ParsedMessage(ParsedMessage&& other) noexcept
        : message_(std::exchange(other.message_, nullptr)), raw_charset_(std::move(other.raw_charset_)),
          subject_cut_(other.subject_cut_) {}
    ParsedMessage& operator=(ParsedMessage&& other) noexcept;
    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;
    ~ParsedMessage();

    // The top-level MIME part (empty part path).
    GMimeObject* root() const;
    GMimeMessage* message() const { return message_; }
    // The first value of a top-level header, decoded (encoded words, raw 8-bit text), not trimmed.
    std::optional<std::string> header(std::string_view name) const;
    // The first value of a top-level header decoded from no more than `max_raw` bytes of its raw value
    // (`raw_header_prefix`), and whether the raw value was longer.
    struct HeaderPrefix {
        std::string text;
        bool cut = false;
    };
    std::optional<HeaderPrefix> header_prefix(std::string_view name, size_t max_raw) const;
    // Every value of a top-level header, in order.
    std::vector<std::string> headers(std::string_view name) const;
    // The mailboxes of every top-level header of that name, in order, parsed from the raw value before
    // any decoding; a group gives its members.
    std::vector<ParsedAddress> addresses(std::string_view name) const;

private:
    // Raw 8-bit bytes are read as UTF-8 if they are, else in the charset found for the whole header
    // block (`raw_header_charset`).
    std::string decoded_value(GMimeHeader* header) const;
    explicit ParsedMessage(GMimeMessage* m);
    GMimeMessage* message_ = nullptr;
    std::string raw_charset_;
    // The Subject was cut before parsing (its raw value was longer than kMaxHeaderRawBytes).
    bool subject_cut_ = false;
};

// The whole extraction; never fails.
core::MailBody body_from_parsed(GMimeObject* root);

// Depth-first, pre-order: the first part of that media type (ASCII case ignored) whose decoded text holds
// something other than white space. A part below the root sent as an attachment is passed over with
// everything inside it.
GMimeObject* first_body_part_object(GMimeObject* part, std::string_view media_type);

// CR LF and CR to LF, trailing white space off every line, at most one blank line in a row, trimmed.
std::string normalize_plain_text(std::string_view text);

// script/style/head dropped, block tags to line breaks and other tags to spaces, character references
// decoded once, then normalised.
std::string html_to_text(std::string_view html);

// content id -> (media type, base64)
using InlineImageMap = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

// content id -> the part the map took its image from
using InlineImageParts = std::map<std::string, GMimeObject*, std::less<>>;

void collect_inline_images_into(GMimeObject* part, InlineImageMap& images, InlineImageParts* parts = nullptr);
// Every "cid:" (any case) whose id is in the map becomes a data URI at its first reference; further
// references to an image already written repeat it only within a bound on the repeated bytes, past
// which they stay as written, as do ids not in the map.
std::string resolve_cid_references(std::string_view html, const InlineImageMap& images);
// Every leaf but the chosen body parts, the images the HTML shows and blank text parts is an attachment.
// Lists the first of them up to a bound; gives how many there are, listed or not.
size_t collect_attachments_into(GMimeObject* part, const std::string& path, std::vector<core::MailAttachment>& out,
                                std::span<GMimeObject* const> body_parts = {},
                                std::span<GMimeObject* const> shown_images = {});

// Per-part reads shared with the attachment download.
// Without parameters, letter case as the parser gives it; when there is no Content-Type or it does not
// parse as type/subtype, text/plain, or message/rfc822 for a part of a multipart/digest.
std::string part_media_type(GMimeObject* part);
std::optional<std::string> part_bytes(GMimeObject* part);  // transfer encoding removed
std::optional<std::string> part_text(GMimeObject* part);   // ... and converted from the declared charset
// Disposition "filename", else content-type "name", trimmed; absent when empty.
std::optional<std::string> part_filename(GMimeObject* part);
std::vector<GMimeObject*> subparts(GMimeObject* part);

// Bytes in the declared charset to UTF-8 (`decode_labelled_text`): the label is looked up leniently and
// the common mislabels read as their supersets (gb2312 and gbk as GB18030, since mail labelled with them
// routinely holds characters outside them); an unknown label is read as unlabelled text is; undecodable
// bytes become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// Standard base64, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace pellora::app
