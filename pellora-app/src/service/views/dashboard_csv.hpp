// The value dashboard as a CSV text: the three periods flattened into one figure per line.
#pragma once

#include <string>
#include <string_view>

#include "dto/dashboard.hpp"

namespace pellora::app::dashboard {

// Header "range,period,pillar,metric,dimension,id,label,value", then today, month and total; lines end in a
// single line feed, none after the last.
std::string dashboard_csv(const DashboardOverviewDto& overview, std::string_view range);

// A free text as one CSV field. A text that a spreadsheet would read as a formula (leading "=", "+", "-",
// "@", tab or carriage return) gets a leading apostrophe; a text holding a comma, a double quote, a line
// feed or a carriage return is wrapped in double quotes with its quotes doubled.
std::string csv_escape(std::string_view text);

// A rate as its shortest decimal that reads back as the same 32-bit float, never with an exponent; whole
// values without a decimal point.
std::string csv_number(float value);

}  // namespace pellora::app::dashboard
