// The body accessor the engine reads stored bodies through during sync and AI processing.
#pragma once

#include "mailbox.hpp"
#include "storage.hpp"

namespace pellora::app {

// Loads the stored mail event by id and returns the view of its body at the requested access level.
class EventBackedBodyAccessor final : public core::MailBodyAccessor {
public:
    explicit EventBackedBodyAccessor(core::CoreStorage& store) : store_(store) {}
    core::CoreResult<std::optional<core::MailBodyView>> view(std::string_view event_id,
                                                             core::HarnessAccessLevel level) override;

private:
    core::CoreStorage& store_;
};

}  // namespace pellora::app
