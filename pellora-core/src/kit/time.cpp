/*
 * Converts instants, held as UTC seconds since 1970 plus nanoseconds, to and from calendar fields
 * and RFC 3339 text, and supplies clocks and random identifiers. from_unix and from_civil refuse
 * anything outside the years 0000 to 9999, and the add and subtract methods end in from_unix
 * through offset_by, so they keep the same limits. Parsing runs from StampParser through
 * from_civil to sub_seconds, while writing runs from civil to append_stamp. The functions in
 * `time` read one process-wide clock, which set_clock exchanges under a mutex.
 */
#include "time.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "text.hpp"

namespace pellora::core {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for every year we hold).
constexpr int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the very end of a year.
    y -= m <= 2;
    // Rounds down for negative years too: year 0 in January becomes -1 here and belongs to era -1,
    // not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const uint32_t yoe = static_cast<uint32_t>(y - era * 400);
    // Days since 1 March. For m above 2 the -3 is added as an unsigned number and wraps to the
    // right result. 1970-01-01 is month 10 counted from March, so (153 * 10 + 2) / 5 gives 306;
    // the final sum is then 4 * 146097 + 135080 - 719468 = 0.
    const uint32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Ymd {
    int64_t y;
    uint32_t m;
    uint32_t d;
};

// The inverse of days_from_civil, with the same eras of 146097 days and years that start in March.
// Day 0 gives era 4, year of era 369 and day of year 306, which is 1 January 1970 once the year is
// raised for months 1 and 2.
constexpr Ymd civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const uint32_t doe = static_cast<uint32_t>(z - era * 146097);
    // The divisions take out leap days before dividing by 365. Day 1460 is the leap day that
    // closes year 3: (1460 - 1) / 365 is 3, where a bare 1460 / 365 would give 4.
    const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint32_t mp = (5 * doy + 2) / 153;
    const uint32_t d = doy - (153 * mp + 2) / 5 + 1;
    const uint32_t m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, because it indexes the table unchecked.
constexpr uint32_t days_in_month(int64_t y, uint32_t m) {
    constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Both ends of the allowed range are checked against the day arithmetic at compile time, so a
// change to only one of them stops the build.
static_assert(days_from_civil(0, 1, 1) * 86400 == Timestamp::kMinUnixSeconds);
static_assert(days_from_civil(9999, 12, 31) * 86400 + 86399 == Timestamp::kMaxUnixSeconds);

CoreError out_of_range() { return CoreError::validation("time stamp out of range (0000-01-01 to 9999-12-31)"); }

bool in_range(int64_t seconds) {
    return seconds >= Timestamp::kMinUnixSeconds && seconds <= Timestamp::kMaxUnixSeconds;
}

// Writes exactly `width` digits, at most the 20 that fit the buffer: 7 with width 3 becomes "007".
// Higher digits of a larger value would be dropped.
void append_digits(std::string& out, uint64_t v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<size_t>(width));
}

void append_stamp(std::string& out, const Timestamp& t, std::string_view suffix) {
    const CivilTime c = t.civil();
    append_digits(out, static_cast<uint64_t>(c.year), 4);
    out += '-';
    append_digits(out, c.month, 2);
    out += '-';
    append_digits(out, c.day, 2);
    out += 'T';
    append_digits(out, c.hour, 2);
    out += ':';
    append_digits(out, c.minute, 2);
    out += ':';
    append_digits(out, c.second, 2);
    const uint32_t ns = c.nanosecond;
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, and is left out when
    // zero: 500000000 gives ".500", 250000 gives ".000250" and 1500 gives ".000001500".
    if (ns != 0) {
        out += '.';
        if (ns % 1000000 == 0)
            append_digits(out, ns / 1000000, 3);
        else if (ns % 1000 == 0)
            append_digits(out, ns / 1000, 6);
        else
            append_digits(out, ns, 9);
    }
    out += suffix;
}

// Checked seconds + nanoseconds arithmetic on the (seconds, nanos) pair.
CoreResult<Timestamp> offset_by(const Timestamp& t, int64_t add_seconds, int64_t add_nanos) {
    // Normalise the nanosecond part first so the seconds sum stays well inside int64.
    int64_t carry = add_nanos / kNanosPerSecond;
    // The remainder keeps the sign of add_nanos, so the sum lies between -999999999 and 1999999998
    // and one correction is enough. Adding -500000000 to 200000000 gives -300000000, which becomes
    // 700000000 with one second borrowed.
    int64_t nanos = add_nanos % kNanosPerSecond + static_cast<int64_t>(t.nanos());
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        carry -= 1;
    } else if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        carry += 1;
    }
    int64_t seconds = 0;
    // The caller's seconds may be any 64-bit value, so an overflowing sum is reported as out of
    // range like any other.
    if (__builtin_add_overflow(t.unix_seconds(), add_seconds, &seconds) ||
        __builtin_add_overflow(seconds, carry, &seconds))
        return std::unexpected(out_of_range());
    return Timestamp::from_unix(seconds, static_cast<uint32_t>(nanos));
}

}  // namespace

// The nanoseconds count forwards from the second, before 1970 as well: half a second before the
// epoch is -1 and 500000000.
CoreResult<Timestamp> Timestamp::from_unix(int64_t seconds, uint32_t nanos) {
    if (nanos >= kNanosPerSecond) return std::unexpected(CoreError::validation("nanoseconds must be below 1e9"));
    if (!in_range(seconds)) return std::unexpected(out_of_range());
    return Timestamp(seconds, nanos);
}

CoreResult<Timestamp> Timestamp::from_unix_millis(int64_t millis) {
    int64_t seconds = millis / 1000;
    int64_t rest = millis % 1000;
    // Division rounds towards zero, so negative input is moved down to the second below: -1 ms
    // becomes second -1 with 999000000 ns.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    return from_unix(seconds, static_cast<uint32_t>(rest * 1000000));
}

CoreResult<Timestamp> Timestamp::from_civil(const CivilTime& c) {
    // The month has to be tested before the day, as days_in_month uses it as an index. Second 60
    // is refused, so a leap second cannot be expressed.
    if (c.year < 0 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 59 ||
        c.nanosecond >= kNanosPerSecond)
        return std::unexpected(CoreError::validation("invalid calendar date or time"));
    const int64_t days = days_from_civil(c.year, c.month, c.day);
    // Needs no range check: the years 0 to 9999 are exactly the range asserted above.
    return Timestamp(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanosecond);
}

CivilTime Timestamp::civil() const {
    int64_t days = seconds_ / 86400;
    int64_t secs = seconds_ % 86400;
    // Before 1970 the remainder is negative. Second -1 becomes day -1 with 86399 seconds, which is
    // 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    const Ymd ymd = civil_from_days(days);
    CivilTime c;
    c.year = static_cast<int32_t>(ymd.y);
    c.month = ymd.m;
    c.day = ymd.d;
    c.hour = static_cast<uint32_t>(secs / 3600);
    c.minute = static_cast<uint32_t>(secs / 60 % 60);
    c.second = static_cast<uint32_t>(secs % 60);
    c.nanosecond = nanos_;
    return c;
}

CoreResult<Timestamp> Timestamp::add_seconds(int64_t seconds) const { return offset_by(*this, seconds, 0); }

CoreResult<Timestamp> Timestamp::sub_seconds(int64_t seconds) const {
    // The lowest value has no positive counterpart in 64 bits, so negating it would overflow.
    if (seconds == INT64_MIN) return std::unexpected(out_of_range());
    return offset_by(*this, -seconds, 0);
}

CoreResult<Timestamp> Timestamp::add_millis(int64_t millis) const {
    // Both parts keep the sign of `millis`: -1500 is passed on as -1 s and -500000000 ns, and
    // offset_by does the borrowing.
    return offset_by(*this, millis / 1000, (millis % 1000) * 1000000);
}

CoreResult<Timestamp> Timestamp::add_nanos(int64_t nanos) const { return offset_by(*this, 0, nanos); }

// Whole seconds rounded down, also when the result is negative: from 8.9 to 10.2 is 1, and from
// 10.2 back to 8.9 is -2.
int64_t Timestamp::seconds_since(const Timestamp& earlier) const {
    int64_t s = seconds_ - earlier.seconds_;
    if (nanos_ < earlier.nanos_) s -= 1;
    return s;
}

int64_t Timestamp::millis_since(const Timestamp& earlier) const {
    // Both instants lie within 10,000 years, so the millisecond distance fits easily.
    const int64_t dn = static_cast<int64_t>(nanos_) - static_cast<int64_t>(earlier.nanos_);
    int64_t ms = (seconds_ - earlier.seconds_) * 1000 + dn / 1000000;
    // Rounds down as well. From 1.0005 s to 2 s, `dn` is -500000, so the sum says 1000 and the
    // negative remainder corrects it to 999.
    if (dn % 1000000 < 0) ms -= 1;
    return ms;
}

std::string Timestamp::to_rfc3339() const {
    std::string out;
    // The longest form: 19 characters of date and time, 10 of fraction and the Z. The offset form
    // below needs five more.
    out.reserve(30);
    append_stamp(out, *this, "Z");
    return out;
}

std::string Timestamp::to_rfc3339_offset() const {
    std::string out;
    out.reserve(35);
    append_stamp(out, *this, "+00:00");
    return out;
}

void Timestamp::append_rfc3339(std::string& out) const { append_stamp(out, *this, "Z"); }

namespace {

// Reads the text once from left to right, with `pos_` on the next character to read. The helpers
// leave `pos_` on the character they refuse, and fail() relies on that to tell text that ended too
// early from a wrong character. A parser serves one run, since `pos_` is not reset.
class StampParser {
public:
    explicit StampParser(std::string_view s) : s_(s) {}

    std::expected<Timestamp, std::string> run() {
        CivilTime c;
        uint32_t year = 0;
        if (!digits(4, year)) return fail();
        c.year = static_cast<int32_t>(year);
        if (!lit('-') || !digits(2, c.month) || !lit('-') || !digits(2, c.day)) return fail();
        if (at_end()) return premature();
        const char sep = s_[pos_];
        if (sep != 'T' && sep != 't' && sep != ' ') return invalid();
        ++pos_;
        if (!digits(2, c.hour) || !lit(':') || !digits(2, c.minute) || !lit(':') || !digits(2, c.second))
            return fail();
        if (!at_end() && s_[pos_] == '.') {
            ++pos_;
            size_t count = 0;
            uint32_t ns = 0;
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                // Digits after the ninth are read but dropped, so the fraction is cut and not
                // rounded, and `ns` stays within 32 bits.
                if (count < 9) ns = ns * 10 + static_cast<uint32_t>(s_[pos_] - '0');
                ++count;
                ++pos_;
            }
            if (count == 0) return at_end() ? premature() : invalid();
            // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and
            // seven more factors of ten make 250000000.
            for (size_t i = count; i < 9; ++i) ns *= 10;
            c.nanosecond = ns;
        }
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
        // The offset is required; a stamp that ends after the seconds is not taken as UTC.
        if (at_end()) return premature();
        int64_t offset_seconds = 0;
        const char o = s_[pos_];
        if (o == 'Z' || o == 'z') {
            ++pos_;
        } else if (o == 'U' || o == 'u') {
            if (s_.size() - pos_ < 3 || !text::ascii_iequals(s_.substr(pos_, 3), "utc"))
                return s_.size() - pos_ < 3 ? premature() : invalid();
            pos_ += 3;
        } else if (o == '+' || o == '-') {
            ++pos_;
            uint32_t oh = 0, om = 0;
            if (!digits(2, oh)) return fail();
            // The colon is optional, so +05:30 and +0530 read the same.
            if (!at_end() && s_[pos_] == ':') ++pos_;
            if (!digits(2, om)) return fail();
            if (oh > 23 || om > 59) return out_of_range_text();
            offset_seconds = (o == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
        } else {
            return invalid();
        }
        // Nothing may follow the offset, not even a space.
        if (!at_end()) return std::unexpected(std::string("trailing input"));
        // Impossible dates such as 30 February pass the digit checks and are caught here.
        auto local = Timestamp::from_civil(c);
        if (!local) return out_of_range_text();
        // Local time less its offset is UTC: 2024-01-01T00:30:00+01:00 becomes
        // 2023-12-31T23:30:00Z. The shift can also leave the range, as 0000-01-01T00:00:00+01:00
        // does.
        auto utc = local->sub_seconds(offset_seconds);
        if (!utc) return out_of_range_text();
        return *utc;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    bool lit(char ch) {
        if (at_end() || s_[pos_] != ch) return false;
        ++pos_;
        return true;
    }
    // Takes exactly `n` digits. On failure `out` holds only the part read so far, so callers give
    // up at once.
    bool digits(int n, uint32_t& out) {
        out = 0;
        for (int i = 0; i < n; ++i) {
            if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return false;
            out = out * 10 + static_cast<uint32_t>(s_[pos_] - '0');
            ++pos_;
        }
        return true;
    }
    std::unexpected<std::string> fail() const { return at_end() ? premature() : invalid(); }
    static std::unexpected<std::string> premature() { return std::unexpected(std::string("premature end of input")); }
    static std::unexpected<std::string> invalid() {
        return std::unexpected(std::string("input contains invalid characters"));
    }
    static std::unexpected<std::string> out_of_range_text() {
        return std::unexpected(std::string("input is out of range"));
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
    return StampParser(text).run();
}

Timestamp SystemClock::now() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    int64_t s = ns / kNanosPerSecond;
    int64_t rest = ns % kNanosPerSecond;
    // A system time before 1970 gives a negative remainder, which from_unix would not accept as
    // nanoseconds.
    if (rest < 0) {
        rest += kNanosPerSecond;
        s -= 1;
    }
    auto t = Timestamp::from_unix(s, static_cast<uint32_t>(rest));
    // There is no way to report an error here, so a system time outside the range yields a default
    // Timestamp.
    return t ? *t : Timestamp();
}

// The starting point of this clock is arbitrary, so only differences between two readings mean
// anything.
std::chrono::nanoseconds Clock::steady() const { return std::chrono::steady_clock::now().time_since_epoch(); }

std::chrono::nanoseconds FakeClock::steady() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

Timestamp FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Moves the wall clock alone; `steady_` keeps its value, as it would when a real system time is
// corrected.
void FakeClock::set(Timestamp t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

CoreResult<void> FakeClock::advance_seconds(int64_t seconds) {
    std::lock_guard lock(mutex_);
    auto next = now_.add_seconds(seconds);
    // Returns before either field is changed, so a refused step leaves both clocks as they were.
    if (!next) return std::unexpected(next.error());
    now_ = *next;
    // A move back is a step of the wall clock; a steady clock never runs backwards.
    steady_ += std::chrono::seconds(std::clamp<int64_t>(seconds, 0, int64_t{1} << 32));
    return {};
}

CoreResult<void> FakeClock::advance_millis(int64_t millis) {
    std::lock_guard lock(mutex_);
    auto next = now_.add_millis(millis);
    if (!next) return std::unexpected(next.error());
    now_ = *next;
    // Negative steps count as zero here. The upper bound of 2^40 ms is about 1.1e18 ns, so
    // converting one step to nanoseconds stays within 64 bits.
    steady_ += std::chrono::milliseconds(std::clamp<int64_t>(millis, 0, int64_t{1} << 40));
    return {};
}

namespace time {

namespace {
std::mutex g_clock_mutex;
// Created on first use. It hands out a reference to the shared pointer itself, so g_clock_mutex
// must be held while that is read or swapped.
std::shared_ptr<Clock>& current_clock() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

// Six of the 128 bits are overwritten with the version and variant marks, which leaves 122 random
// ones.
std::array<unsigned char, 16> random_uuid_bytes() {
    std::array<unsigned char, 16> b{};
    // Without a working random source no identifier can be trusted to be unique; stop rather than collide.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return b;
}
}  // namespace

// Copies the pointer under the lock and calls the clock after releasing it. The copy keeps the
// clock alive if set_clock replaces it meanwhile, and the clock's own locking never happens under
// g_clock_mutex.
Timestamp now() {
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = current_clock();
    }
    return clock->now();
}

std::chrono::nanoseconds steady_now() {
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = current_clock();
    }
    return clock->steady();
}

// Returns the clock that was in use, so a caller can put it back later. Null selects a new
// SystemClock, so the stored pointer is never empty.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock) {
    if (!clock) clock = std::make_shared<SystemClock>();
    std::lock_guard lock(g_clock_mutex);
    std::swap(current_clock(), clock);
    return clock;
}

std::string new_id(std::string_view prefix) {
    const auto b = random_uuid_bytes();
    std::string out;
    // The prefix, the underscore and 32 hexadecimal digits.
    out.reserve(prefix.size() + 33);
    out += prefix;
    out += '_';
    out += text::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return out;
}

std::string new_uuid() {
    const auto b = random_uuid_bytes();
    const std::string hex = text::hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12. The third group starts at digit 12, the
    // upper half of byte 6, and therefore begins with the version digit 4.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace time
}  // namespace pellora::core
