// The engine's view of a stored mail's body at the level an AI step may use, for the sync's triage and
// the AI batch alike. It checks no grant of its own: which level applies is the engine's decision from
// the rules.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "mailbox.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

class EventBackedBodyAccessor final : public core::MailBodyAccessor {
public:
    explicit EventBackedBodyAccessor(std::shared_ptr<core::CoreStorage> store) : store_(std::move(store)) {}
    core::CoreResult<std::optional<core::MailBodyView>> view(std::string_view event_id,
                                                             core::HarnessAccessLevel level) override {
        // The view never holds the HTML, so the read leaves it out.
        auto event = store_->get_mail_event_without_html(event_id);
        if (!event) return std::unexpected(event.error());
        if (!*event) return std::optional<core::MailBodyView>{};
        const core::MailEvent& e = **event;
        core::MailBody body{e.body_text, e.body_html, e.body_preview, e.body_images, {}};
        return std::optional<core::MailBodyView>(body.to_view(level));
    }

private:
    std::shared_ptr<core::CoreStorage> store_;
};

}  // namespace pellora::app
