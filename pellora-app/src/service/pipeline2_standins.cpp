// The least of the agent's own operations that the rest of the pipeline calls, until the agent lands.
#include "service/pel_app.hpp"

namespace pellora::app {

AppResult<uint64_t> PelApp::propose_thread_participant_memory() { return uint64_t{0}; }

}  // namespace pellora::app
