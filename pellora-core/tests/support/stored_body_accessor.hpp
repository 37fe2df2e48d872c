// A body accessor over the store: reads a stored event's body back and cuts it to the access level, the
// way the application serves bodies to the AI steps.
#pragma once

#include "event.hpp"
#include "mailbox.hpp"
#include "storage/core_storage.hpp"

namespace pellora::test_support {

using core::CoreResult;
using core::CoreStorage;
using core::HarnessAccessLevel;
using core::MailBody;
using core::MailBodyView;

class StoredBodyAccessor final : public core::MailBodyAccessor {
public:
    explicit StoredBodyAccessor(CoreStorage& store) : store_(store) {}
    CoreResult<std::optional<MailBodyView>> view(std::string_view event_id, HarnessAccessLevel level) override {
        auto event = store_.get_mail_event(event_id);
        if (!event) return std::unexpected(event.error());
        if (!*event) return std::optional<MailBodyView>{};
        MailBody body{(*event)->body_text, (*event)->body_html, (*event)->body_preview, (*event)->body_images, {}};
        return std::optional<MailBodyView>(body.to_view(level));
    }

private:
    CoreStorage& store_;
};

}  // namespace pellora::test_support
