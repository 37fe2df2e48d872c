// Points a service's two model tiers at a fake OpenAI-compatible server, for the benchmarks that run AI steps.
#pragma once

#include <mutex>
#include <string>

#include "service/core/pel_app.hpp"

namespace pellora::bench {

inline void use_model(app::PelApp& app, const std::string& base_url) {
    std::unique_lock lock(app.ai_runtime()->mutex);
    app::AiRuntimeInfo& info = app.ai_runtime()->info;
    info.capable_provider = info.fast_provider = "openai_compatible";
    info.capable_base_url = info.fast_base_url = base_url;
    info.capable_model = info.fast_model = "bench-model";
    info.capable_api_key = info.fast_api_key = "sk-bench";
    info.capable_has_key = info.fast_has_key = true;
    info.enabled = true;
}

}  // namespace pellora::bench
