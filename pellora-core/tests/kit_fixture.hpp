// A small record family that exercises every shape the JSON kit supports: required, optional and
// defaulted fields, a 32-bit float, time stamps, a unit enum, an enum with data (unit, text and struct
// variants) and a free-form value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace pellora::core::kit_test {

enum class Mood { Calm, Busy, Away };
PELLORA_JSON_ENUM(Mood, "calm", "busy", "away")

enum class Side { Left, Right };
PELLORA_JSON_ENUM(Side, "left", "right")

// {"kind":"sentinel_only"} | {"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":N}} |
// {"kind":"person","value":"text"}
struct Plan {
    enum class Kind { SentinelOnly, BubbleThenSentinel, Person };
    Kind kind = Kind::SentinelOnly;
    uint32_t bubble_ttl_seconds = 0;
    std::string person;
    // Equality looks at all three fields whatever the kind, so a SentinelOnly plan with a leftover
    // bubble_ttl_seconds of 5 differs from a default one.
    friend bool operator==(const Plan&, const Plan&) = default;
};

// Index i here must name enumerator i of Plan::Kind, since json_read casts the matched index
// straight to the enum: "bubble_then_sentinel" at 1 becomes BubbleThenSentinel. Reordering either
// list alone would read one variant as another.
inline constexpr std::string_view kPlanKinds[] = {"sentinel_only", "bubble_then_sentinel", "person"};

// The tags are spelled out again here rather than taken from kPlanKinds, so a renamed kind has to
// change in both places or written plans no longer read back.
inline void json_write(JsonWriter& w, const Plan& p) {
    switch (p.kind) {
        case Plan::Kind::SentinelOnly: return write_kind(w, "sentinel_only");
        case Plan::Kind::BubbleThenSentinel:
            return write_kind_struct(w, "bubble_then_sentinel",
                                     [&] { w.field("bubble_ttl_seconds", p.bubble_ttl_seconds); });
        case Plan::Kind::Person: return write_kind_value(w, "person", p.person);
    }
}

inline JsonStatus json_read(const JsonNode& n, Plan& out) {
    return read_tagged(n, "Plan", kPlanKinds, [&](size_t kind, const JsonNode* value) -> JsonStatus {
        // Clears the payload of an earlier value, which the chosen variant would not overwrite and
        // which equality would then see.
        out = Plan{};
        out.kind = static_cast<Plan::Kind>(kind);
        switch (out.kind) {
            case Plan::Kind::SentinelOnly: return expect_unit(value, n, "Plan::SentinelOnly");
            case Plan::Kind::BubbleThenSentinel: {
                // v holds a node pointer inside a std::expected, hence the two dereferences once
                // the error has been ruled out.
                auto v = expect_value(value, n);
                if (!v) return std::unexpected(v.error());
                return read_struct(**v, "struct variant Plan::BubbleThenSentinel",
                                   {field("bubble_ttl_seconds", out.bubble_ttl_seconds)}, StructForms::ObjectOnly);
            }
            case Plan::Kind::Person: {
                auto v = expect_value(value, n);
                if (!v) return std::unexpected(v.error());
                return json_read(**v, out.person);
            }
        }
        // Not reached for the three named kinds, as each case returns; it gives the lambda a
        // result for any other enum value.
        return {};
    });
}

struct Sample {
    std::string id;
    std::optional<std::string> note;
    uint32_t count = 0;
    int64_t delta = 0;
    float score = 0;
    std::optional<float> weight;
    Timestamp at;
    std::optional<Timestamp> done_at;
    std::vector<std::string> tags;  // defaults to empty
    Mood mood = Mood::Calm;
    Plan plan;
    nlohmann::json extra;
    friend bool operator==(const Sample&, const Sample&) = default;
};

inline void json_write(JsonWriter& w, const Sample& s) {
    w.begin_object();
    w.field("id", s.id);
    w.field("note", s.note);
    w.field("count", s.count);
    w.field("delta", s.delta);
    w.field("score", s.score);
    w.field("weight", s.weight);
    w.field("at", s.at);
    w.field("done_at", s.done_at);
    w.field("tags", s.tags);
    w.field("mood", s.mood);
    w.field("plan", s.plan);
    w.field("extra", s.extra);
    w.end_object();
}

// The names must match those in json_write one for one, or a written Sample does not read back.
// Optional members use the same field call as required ones, so their type alone tells them apart;
// tags needs defaulted because a plain vector has no empty state of that sort.
inline JsonStatus json_read(const JsonNode& n, Sample& out) {
    return read_struct(n, "struct Sample",
                       {field("id", out.id), field("note", out.note), field("count", out.count),
                        field("delta", out.delta), field("score", out.score), field("weight", out.weight),
                        field("at", out.at), field("done_at", out.done_at), defaulted("tags", out.tags),
                        field("mood", out.mood), field("plan", out.plan), field("extra", out.extra)});
}

}  // namespace pellora::core::kit_test
