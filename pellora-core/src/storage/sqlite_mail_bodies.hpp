// How a mail event is laid out in its rows: the `payload` column of `mail_event` holds everything a
// listing reads; the bodies (`body_html`, `body_images`, and `body_text` where a `body_preview` stands
// for it) sit in a row of their own in `mail_event_body`, keyed by the event's rowid, the texts as they
// are and the images as their JSON array. A listing reads only the payload, and a write of the payload
// (a new decision) leaves the bodies' row alone, so SQLite neither loads nor copies them. The event's
// `bodies` column says where its bodies are, from the row's header alone (typeof()):
//   - a blob of no bytes: in `mail_event_body` (no row there when the event has no body);
//   - a JSON object of the body members: in the event's own row (written before the bodies' table);
//   - null: inside the payload, the whole event in one text (written before the bodies' column).
// The older two are read as they were written and become the first once the event is written whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "event.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::core::mail_bodies {

// What a whole read selects of an event `m` and of its bodies' row `b` (joined by
// PELLORA_MAIL_BODY_JOIN), in the order decode_whole reads them.
#define PELLORA_MAIL_WHOLE "m.payload, m.bodies, b.body_text, b.body_images, b.body_html"
#define PELLORA_MAIL_BODY_JOIN "LEFT JOIN mail_event_body b ON b.event_rowid = m.rowid"

// The two column texts of one event as a row of the older in-row layout holds them.
struct Columns {
    std::string payload;
    // Null when the text could not be taken apart: the row then keeps the whole event in its payload.
    std::optional<std::string> bodies;
};

// Takes the event's JSON text (an object) apart into its two columns. Members keep their order.
Columns split(std::string whole);

// The bodies' row of one event; the texts point into the event laid out.
struct BodyRow {
    std::optional<std::string_view> text;
    // The JSON array, none when there is no image.
    std::optional<std::string> images;
    std::optional<std::string_view> html;
};

// One event as its rows store it.
struct Laid {
    std::string payload;
    // False when the event's text could not be taken apart (never for an event this store encodes): the
    // payload is then the whole event and the `bodies` column null.
    bool apart = false;
    // None when the event has no body.
    std::optional<BodyRow> bodies;
};
// `event` must outlive the result.
CoreResult<Laid> lay_out(const MailEvent& event);

// The bytes the event's bodies take in its bodies' row, as `lay_out` writes them.
CoreResult<uint64_t> stored_bytes(const MailEvent& event);

// The whole event of a row read as PELLORA_MAIL_WHOLE selects it.
CoreResult<MailEvent> decode_whole(const sqlite::Statement& row);
// Reads the event without its bodies from a row's payload into `out`; `stored_whole` when its bodies
// column is null (which a reader asks with typeof(), so that SQLite looks at the row's header and loads
// none of the bodies' pages). `scratch` is working space.
CoreResult<void> read_payload(std::string_view payload, bool stored_whole, std::string& scratch, MailEvent& out);
// The event without its bodies of a row read as (payload, typeof(bodies) = 'null'); `scratch` as above.
CoreResult<MailEvent> decode_listed(const sqlite::Statement& row, std::string& scratch);

}  // namespace pellora::core::mail_bodies
