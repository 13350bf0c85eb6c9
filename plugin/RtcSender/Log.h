/*
 * Threshold check and entry point for the library's internal log messages.
 */
#pragma once

#include "Rtc.h"

#include <string_view>

namespace rtc::detail
{
bool logEnabled (LogLevel level);
void log (LogLevel level, std::string_view message);
} // namespace rtc::detail
