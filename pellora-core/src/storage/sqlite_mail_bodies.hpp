// How a mail event is laid out in its row: the `payload` column holds everything a listing reads, the
// `bodies` column after it the bodies (`body_html`, `body_images`, and `body_text` where a
// `body_preview` stands for it). A listing reads only the payload, so SQLite never loads the pages of
// the bodies; a whole read joins the two texts back into one object before decoding it. A row whose
// `bodies` is null holds the whole event in its payload (rows stored before the split, or by an older
// writer) and is read as such.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "event.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::core::mail_bodies {

// The two column texts of one event.
struct Columns {
    std::string payload;
    // Null when the text could not be taken apart: the row then keeps the whole event in its payload.
    std::optional<std::string> bodies;
};

// Takes the event's JSON text (an object) apart into its two columns. Members keep their order.
Columns split(std::string whole);

// The whole event of a row read as (payload, bodies).
CoreResult<MailEvent> decode_whole(const sqlite::Statement& row);
// Reads the event without its bodies from a row's payload into `out`; `stored_whole` when its bodies
// column is null (which a reader asks with typeof(), so that SQLite looks at the row's header and loads
// none of the bodies' pages). `scratch` is working space.
CoreResult<void> read_payload(std::string_view payload, bool stored_whole, std::string& scratch, MailEvent& out);
// The event without its bodies of a row read as (payload, typeof(bodies) = 'null'); `scratch` as above.
CoreResult<MailEvent> decode_listed(const sqlite::Statement& row, std::string& scratch);

}  // namespace pellora::core::mail_bodies
