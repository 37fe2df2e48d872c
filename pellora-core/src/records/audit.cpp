/*
 * Builds audit entries with a fresh id and the current time, and writes and reads them as JSON
 * objects with the same six keys in both directions.
 */
#include "audit.hpp"

namespace pellora::core {

AuditLog AuditLog::create(AuditAction action, AuditTargetType target_type, std::string target_id,
                          nlohmann::json metadata) {
    // The braces fill the struct's members in declaration order, so reordering the members of
    // AuditLog changes what each value here sets.
    return {time::new_id("audit"), action, target_type, std::move(target_id), std::move(metadata), time::now()};
}

void json_write(JsonWriter& w, const AuditLog& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("action", v.action);
    w.field("target_type", v.target_type);
    w.field("target_id", v.target_id);
    w.field("metadata", v.metadata);
    w.field("created_at", v.created_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, AuditLog& out) {
    return read_struct(n, "struct AuditLog",
                       {
                           field("id", out.id),
                           field("action", out.action),
                           field("target_type", out.target_type),
                           field("target_id", out.target_id),
                           field("metadata", out.metadata),
                           field("created_at", out.created_at),
                       });
}

}  // namespace pellora::core
