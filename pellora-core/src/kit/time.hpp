// UTC time stamps, the process clock and record identifiers.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pellora::core {

struct CivilTime {
    int32_t year = 1970;   // 0..9999
    uint32_t month = 1;    // 1..12
    uint32_t day = 1;      // 1..31
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;
    uint32_t nanosecond = 0;
};

// A UTC instant with nanosecond resolution, from 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
// Seconds and nanoseconds are held apart: a 64-bit nanosecond count cannot reach year 9999.
// Every operation that could leave the range returns an error instead.
class Timestamp {
public:
    static constexpr int64_t kMinUnixSeconds = -62167219200;  // 0000-01-01T00:00:00Z
    static constexpr int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

    constexpr Timestamp() = default;  // 1970-01-01T00:00:00Z

    static CoreResult<Timestamp> from_unix(int64_t seconds, uint32_t nanos = 0);
    static CoreResult<Timestamp> from_unix_millis(int64_t millis);
    static CoreResult<Timestamp> from_civil(const CivilTime& civil);

    int64_t unix_seconds() const { return seconds_; }
    uint32_t nanos() const { return nanos_; }
    // Milliseconds since 1970, rounded toward the past.
    int64_t unix_millis() const { return seconds_ * 1000 + nanos_ / 1000000; }
    CivilTime civil() const;

    CoreResult<Timestamp> add_seconds(int64_t seconds) const;
    CoreResult<Timestamp> sub_seconds(int64_t seconds) const;
    CoreResult<Timestamp> add_millis(int64_t millis) const;
    CoreResult<Timestamp> add_nanos(int64_t nanos) const;

    // Signed distance from `earlier` to this instant, rounded toward the past.
    int64_t seconds_since(const Timestamp& earlier) const;
    int64_t millis_since(const Timestamp& earlier) const;

    // Record form: 2024-05-01T08:30:15Z, with .120 / .123456 / .123456789 when the fraction is not zero.
    std::string to_rfc3339() const;
    // Column form used by some stored columns: the same digits with "+00:00" in place of "Z".
    std::string to_rfc3339_offset() const;
    void append_rfc3339(std::string& out) const;

    // The lenient RFC 3339 reader: "T", "t" or one space between date and time; "Z", "z", "UTC" in any case
    // or +HH:MM / -HH:MM / +HHMM / -HHMM, white space allowed before the offset; any number of fraction
    // digits (beyond the ninth dropped). The error text names the fault.
    static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
    friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;

private:
    constexpr Timestamp(int64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
    int64_t seconds_ = 0;
    uint32_t nanos_ = 0;
};

// The source of "now". The process has one current clock; tests replace it with a FakeClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Timestamp now() const = 0;
    // Time elapsed on a clock that only moves forward, from an unspecified start: what durations are
    // measured on, since the wall clock may be stepped either way.
    virtual std::chrono::nanoseconds steady() const;
};

class SystemClock final : public Clock {
public:
    Timestamp now() const override;
};

// A clock that stands still until a test moves it. Advancing it is time passing (its steady reading
// moves too); `set` is a step of the wall clock alone.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Timestamp start) : now_(start) {}
    Timestamp now() const override;
    std::chrono::nanoseconds steady() const override;
    void set(Timestamp t);
    // Moves the clock; fails (and leaves it) when the result would leave the time-stamp range.
    CoreResult<void> advance_seconds(int64_t seconds);
    CoreResult<void> advance_millis(int64_t millis);

private:
    mutable std::mutex mutex_;
    Timestamp now_;
    std::chrono::nanoseconds steady_{std::chrono::hours(1)};
};

namespace time {

// One reading of the process clock.
Timestamp now();
// The process clock's steady reading (see Clock::steady).
std::chrono::nanoseconds steady_now();
// Replaces the process clock; returns the previous one. nullptr restores the system clock.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock);

// Installs a clock for the life of the guard and restores the previous one after.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> clock) : previous_(set_clock(std::move(clock))) {}
    ~ScopedClock() { set_clock(std::move(previous_)); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

// prefix + "_" + a random version-4 UUID as 32 lowercase hex digits.
std::string new_id(std::string_view prefix);
// A random version-4 UUID in its hyphenated form (8-4-4-4-12), for device ids and the like.
std::string new_uuid();

}  // namespace time
}  // namespace pellora::core
