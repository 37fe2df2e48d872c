// Fixture mails built in code, CR LF line ends, for the MIME and intake tests.
#pragma once

#include <string>
#include <vector>

namespace pellora::app::testing {

inline std::string crlf(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
        out += s[i];
    }
    return out;
}

// A multipart body of the given parts under one header block.
inline std::string multipart(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts,
                             const std::string& headers = "") {
    std::string s = headers + "MIME-Version: 1.0\nContent-Type: multipart/" + subtype + "; boundary=\"" + boundary +
                    "\"\n\n";
    for (const auto& p : parts) s += "--" + boundary + "\n" + p + "\n";
    s += "--" + boundary + "--\n";
    return s;
}

inline std::string text_part(const std::string& type, const std::string& body, const std::string& charset = "utf-8") {
    return "Content-Type: " + type + "; charset=" + charset + "\nContent-Transfer-Encoding: 8bit\n\n" + body;
}

inline std::string base64_part(const std::string& headers, const std::string& base64_body) {
    return headers + "Content-Transfer-Encoding: base64\n\n" + base64_body;
}

// A message with alternative bodies, a GB2312-labelled part holding a GBK-only character, an encoded-word
// subject, a cid image and two attachments, one nested: the shape the intake tests check end to end.
inline std::string rich_fixture(const std::string& message_id, const std::string& subject_word = "") {
    std::string png_b64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    std::string related = multipart(
        "related", "rel",
        {text_part("text/html", "<p>Hello <img src=\"cid:logo@x\"></p>"),
         base64_part("Content-Type: image/png\nContent-ID: <logo@x>\n", png_b64)});
    std::string alternative =
        multipart("alternative", "alt", {text_part("text/plain", "Hello " + subject_word + "\n"), related});
    std::string nested = multipart(
        "mixed", "inner",
        {text_part("text/plain", "inner note"),
         base64_part("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"data.bin\"\n",
                     "AAECAw==")});
    std::string headers = "From: \"Zhang, San\" <zhang@example.org>\nTo: a@example.org, \"B, b\" <b@example.org>\n"
                          "To: c@example.org\nCc: d@example.org\nSubject: =?UTF-8?B?5L2g5aW977yM5LiW55WM?= " +
                          subject_word + "\nMessage-ID: " + message_id +
                          "\nDate: Tue, 03 Mar 2026 10:00:00 +0800\n";
    return crlf(multipart(
        "mixed", "outer",
        {alternative,
         base64_part("Content-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment\n",
                     "JVBERi0xLjQK"),
         nested},
        headers));
}

}  // namespace pellora::app::testing
