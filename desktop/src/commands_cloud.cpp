// The cloud account and sync commands. The sign-in, refresh and profile commands wait on the network
// (a browser sign-in for minutes), so they run as jobs off the window thread like the sync run.
#include "cloud_state.hpp"
#include "command_support.hpp"

namespace pellora::desktop::commands_detail {

namespace {

// A local short name to keep the table at the end readable. It marks the account and sign-in jobs
// there, while the sync run uses B.
constexpr auto A = ThreadClass::Async;

// The registered cloud state; an installation without one is treated as unconfigured.
std::shared_ptr<CloudState> cloud_of(const Call& call) {
    // Covers both a call without state and a state without a cloud. The shared pointer is returned
    // by value so that a job can hold the cloud after the call is over.
    if (call.state != nullptr && call.state->cloud) return call.state->cloud;
    // Built once, on the first call that needs it, and shared from then on. Callers can use the
    // result without a null check and ask configured() instead.
    static const std::shared_ptr<CloudState> none = CloudState::unconfigured();
    return none;
}

// For results whose error is already display text. Errors of the account client need display()
// first and go through account_reply.
template <class T>
CommandReply write_or_error(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return write_reply(*r);
}

template <class T>
CommandReply account_reply(const tovarine::Result<T>& r) {
    if (!r) return std::unexpected(r.error().display());
    // The choice must be made at compile time: a void result has no value, so the write_reply
    // branch would not compile for it. Success without a value becomes a null reply.
    if constexpr (std::is_void_v<T>) {
        return null_reply();
    } else {
        return write_reply(*r);
    }
}

// Runs `op` on the account client off the window thread; unconfigured fails before anything runs.
template <class Op>
Prepared account_job(const Call& call, Op op) {
    // The check comes before the job is built because the job goes through account() without
    // testing it. Capturing the shared pointer keeps the client that `op` borrows by reference
    // alive until `op` returns.
    auto cloud = cloud_of(call);
    if (!cloud->configured()) return std::unexpected(std::string(kCloudNotConfigured));
    return BlockingJob([cloud, op] { return op(cloud->account()->client()); });
}

// There is no configured() check here, so an unconfigured installation gets a status it can show,
// not an error.
CommandReply cmd_cloud_status(const Call& call) { return write_reply(cloud_of(call)->status()); }

// Reads the sync status through the app and not through a cloud object, so it needs a valid state
// but no configured cloud.
CommandReply cmd_cloud_sync_status(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    return write_or_error(CloudState::sync_status(*(*state)->app));
}

// Blocks the window thread for one request, as the interface expects of the registration.
CommandReply cmd_cloud_register_device(const Call& call) {
    auto name = arg<std::string>(call, "name");
    if (!name) return std::unexpected(name.error());
    auto platform = arg<std::string>(call, "platform");
    if (!platform) return std::unexpected(platform.error());
    auto version = arg<std::string>(call, "appVersion");
    if (!version) return std::unexpected(version.error());
    return write_or_error(cloud_of(call)->register_device(*name, *platform, *version));
}

Prepared cmd_cloud_sync_now(const Call& call) {
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        // The kinds are read before the configuration is checked, so a malformed list is reported
        // even on an unconfigured installation.
        auto kinds = arg<std::vector<std::string>>(call, "enabledKinds");
        if (!kinds) return std::unexpected(kinds.error());
        auto cloud = cloud_of(call);
        if (!cloud->configured()) return std::unexpected(std::string(kCloudNotConfigured));
        // Sync needs both the app and the cloud, so the job shares ownership of both and takes the
        // list of kinds over by move.
        return BlockingJob([a, cloud, kinds = std::move(*kinds)] { return write_or_error(cloud->sync_now(*a, kinds)); });
    });
}

Prepared cmd_cloud_start_device_code(const Call& call) {
    return account_job(call, [](const tovarine::AccountClient& client) -> CommandReply {
        auto started = client.start_device_code();
        if (!started) return std::unexpected(started.error().display());
        // The fields are filled by position, so their order here must follow the member order of
        // CloudDeviceCodeDto. Swapping two of the same type would still compile and send wrong
        // values to the page.
        return write_reply(CloudDeviceCodeDto{started->device_code, started->user_code, started->verification_uri,
                                              started->verification_uri_complete, started->interval,
                                              started->expires_in});
    });
}

Prepared cmd_cloud_wait_authorized(const Call& call) {
    auto code = arg<std::string>(call, "deviceCode");
    if (!code) return std::unexpected(code.error());
    auto interval = arg<uint64_t>(call, "intervalSecs");
    if (!interval) return std::unexpected(interval.error());
    auto deadline = arg<uint64_t>(call, "deadlineSecs");
    if (!deadline) return std::unexpected(deadline.error());
    auto seconds = [](uint64_t s) {
        // The cap is applied before the cast to a signed number, since a huge unsigned value could
        // otherwise turn negative. An input of 5 stays 5 seconds, while 18446744073709551615
        // becomes 1099511627776, which is 2 to the power of 40.
        return std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(s, uint64_t{1} << 40)));
    };
    // The code and both durations are copied into the operation because it runs after this
    // function has returned.
    return account_job(call, [code = *code, interval = seconds(*interval),
                              deadline = seconds(*deadline)](const tovarine::AccountClient& client) {
        return account_reply(client.wait_device_authorized(code, interval, deadline));
    });
}

Prepared cmd_cloud_me(const Call& call) {
    return account_job(call, [](const tovarine::AccountClient& client) -> CommandReply {
        // The profile and the avatar are both fetched inside the job, so the window thread waits
        // for neither. If the profile fails, no avatar is asked for.
        auto me = client.me();
        if (!me) return std::unexpected(me.error().display());
        // The page shows no remote picture: it gets the avatar itself, fetched here, or none.
        return write_reply(
            CloudMeDto{me->id, me->nickname, client.avatar_data_url(me->avatar_url), me->role, me->admin_level});
    });
}

Prepared cmd_cloud_refresh(const Call& call) {
    return account_job(call, [](const tovarine::AccountClient& client) { return account_reply(client.refresh()); });
}

// Signing out forgets the stored tokens, so no later status read signs the user in again by itself.
Prepared cmd_cloud_sign_out(const Call& call) {
    return account_job(call, [](const tovarine::AccountClient& client) { return account_reply(client.sign_out()); });
}

// Works on the cloud state itself, not on the account client, so it cannot use account_job and
// repeats the configuration check.
Prepared cmd_cloud_start_pkce(const Call& call) {
    auto cloud = cloud_of(call);
    if (!cloud->configured()) return std::unexpected(std::string(kCloudNotConfigured));
    return BlockingJob([cloud] { return write_or_error(cloud->start_pkce()); });
}

// Waits for the sign-in named by "sessionId". Both arguments are read before the configuration
// check, so a bad argument is the first error reported.
Prepared cmd_cloud_wait_pkce(const Call& call) {
    auto session = arg<std::string>(call, "sessionId");
    if (!session) return std::unexpected(session.error());
    auto deadline = arg<uint64_t>(call, "deadlineSecs");
    if (!deadline) return std::unexpected(deadline.error());
    auto cloud = cloud_of(call);
    if (!cloud->configured()) return std::unexpected(std::string(kCloudNotConfigured));
    // The return type is spelled out because the body returns both an unexpected error and a
    // reply, from which the compiler could not deduce a single type.
    return BlockingJob([cloud, session = *session, deadline = *deadline]() -> CommandReply {
        auto r = cloud->wait_pkce(session, deadline);
        if (!r) return std::unexpected(r.error());
        return null_reply();
    });
}

}  // namespace

// Status and device registration reply directly, and the rest are jobs. These job rows give no
// label, unlike those of the other command tables.
std::vector<Entry> cloud_command_entries() {
    return {
        {{"cmd_cloud_status", W}, cmd_cloud_status},
        {{"cmd_cloud_sync_status", W}, cmd_cloud_sync_status},
        {{"cmd_cloud_register_device", W}, cmd_cloud_register_device},
        {{"cmd_cloud_sync_now", B}, nullptr, cmd_cloud_sync_now},
        {{"cmd_cloud_start_device_code", A}, nullptr, cmd_cloud_start_device_code},
        {{"cmd_cloud_wait_authorized", A}, nullptr, cmd_cloud_wait_authorized},
        {{"cmd_cloud_me", A}, nullptr, cmd_cloud_me},
        {{"cmd_cloud_refresh", A}, nullptr, cmd_cloud_refresh},
        {{"cmd_cloud_start_pkce", A}, nullptr, cmd_cloud_start_pkce},
        {{"cmd_cloud_wait_pkce", A}, nullptr, cmd_cloud_wait_pkce},
        {{"cmd_cloud_sign_out", A}, nullptr, cmd_cloud_sign_out},
    };
}

}  // namespace pellora::desktop::commands_detail
