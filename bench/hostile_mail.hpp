// The outsized mails of the hostile-header benchmarks: a 10 MB body, a 10 MB Subject line, or 50,000
// recipients in To, each otherwise an ordinary plain-text mail.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::bench {

inline constexpr size_t kHugeBytes = 10u << 20;
inline constexpr int kRecipients = 50'000;

enum class Hostile { None, Body, Subject, Recipients };

// A header line folded as a mail program folds it, so that the server takes it.
inline std::string folded(std::string_view name, size_t bytes) {
    std::string out(name);
    out += ":";
    const std::string word = " Rechnung-Übersicht";
    size_t line = out.size();
    while (out.size() < bytes) {
        if (line + word.size() > 76) {
            out += "\r\n";
            line = 0;
        }
        out += word;
        line += word.size();
    }
    return out + "\r\n";
}

inline std::string hostile_mail(Hostile h) {
    std::string raw = "From: Sender <sender@example.org>\r\nMessage-ID: <hostile@x>\r\n"
                      "Date: Mon, 02 Mar 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n";
    raw += h == Hostile::Subject ? folded("Subject", kHugeBytes) : "Subject: hostile\r\n";
    if (h == Hostile::Recipients) {
        raw += "To: r0@example.org";
        for (int n = 1; n < kRecipients; ++n) raw += fmt::format(",\r\n r{}@example.org", n);
        raw += "\r\n";
    } else {
        raw += "To: a@example.org\r\n";
    }
    raw += "\r\n";
    if (h == Hostile::Body) {
        const std::string line = std::string(74, 'x') + "\r\n";
        while (raw.size() < kHugeBytes) raw += line;
    } else {
        raw += "正文。\r\n";
    }
    return raw;
}

}  // namespace pellora::bench
