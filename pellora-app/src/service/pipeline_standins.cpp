// The least of the agent that mailbox sync needs until it is built in full: cold-start rule proposals do
// nothing yet.
#include "service/pel_app.hpp"

namespace pellora::app {

AppResult<void> PelApp::propose_cold_start_rule_candidates() { return {}; }

}  // namespace pellora::app
