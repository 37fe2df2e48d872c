// Enums with data held as std::variant: the alternatives stand in the order of their JSON kinds, and an
// empty alternative is a variant without data. A codec type supplies the content of each alternative:
//     struct Codec {
//         template <class A> static JsonStatus read(const JsonNode& value, A& alt, std::string_view expecting);
//         template <class A> static void write(JsonWriter& w, const A& alt);
//     };
// `names[i]` is what errors call alternative i: the unit variant's name, or the expectation of its content
// ("struct variant X::Y").
// PELLORA_CONTENT_CODEC(Name) defines such a codec over the overloads `read_content(node, alt, expecting)`
// and `write_content(w, alt)` visible where it stands (they are usually file-local, which argument-dependent
// lookup from a template in this header would not see).
#pragma once

#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json.hpp"

namespace pellora::core {

template <class Codec, class V, size_t I = 0>
JsonStatus read_variant_alternative(size_t index, const JsonNode* value, const JsonNode& tagged,
                                    std::span<const std::string_view> names, V& out) {
    if constexpr (I < std::variant_size_v<V>) {
        if (index != I) return read_variant_alternative<Codec, V, I + 1>(index, value, tagged, names, out);
        using Alt = std::variant_alternative_t<I, V>;
        Alt alt{};
        if constexpr (std::is_empty_v<Alt>) {
            if (auto r = expect_unit(value, tagged, names[I]); !r) return r;
        } else {
            auto content = expect_value(value, tagged);
            if (!content) return std::unexpected(std::move(content.error()));
            if (auto r = Codec::read(**content, alt, names[I]); !r) return r;
        }
        out.template emplace<I>(std::move(alt));
        return {};
    } else {
        return std::unexpected(json_errors::at(tagged, "variant index out of range"));
    }
}

template <class Codec, class V>
JsonStatus read_variant(const JsonNode& n, std::string_view enum_name, std::span<const std::string_view> kinds,
                        std::span<const std::string_view> names, V& out) {
    static_assert(std::variant_size_v<V> > 0);
    return read_tagged(n, enum_name, kinds, [&](size_t index, const JsonNode* value) -> JsonStatus {
        return read_variant_alternative<Codec, V>(index, value, n, names, out);
    });
}

template <class Codec, class V>
void write_variant(JsonWriter& w, std::span<const std::string_view> kinds, const V& v) {
    w.begin_object();
    w.field("kind", kinds[v.index()]);
    std::visit(
        [&](const auto& alt) {
            if constexpr (!std::is_empty_v<std::decay_t<decltype(alt)>>) {
                w.key("value");
                Codec::write(w, alt);
            }
        },
        v);
    w.end_object();
}

}  // namespace pellora::core

#define PELLORA_CONTENT_CODEC(Name)                                                        \
    struct Name {                                                                          \
        template <class A>                                                                 \
        static ::pellora::core::JsonStatus read(const ::pellora::core::JsonNode& n, A& alt, \
                                                std::string_view expecting) {              \
            return read_content(n, alt, expecting);                                        \
        }                                                                                  \
        template <class A>                                                                 \
        static void write(::pellora::core::JsonWriter& w, const A& alt) {                  \
            write_content(w, alt);                                                         \
        }                                                                                  \
    }

