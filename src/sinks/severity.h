// A level's syslog severity and the facility of every record. Not installed.
#pragma once

#include <cstdint>
#include <iterator>

namespace kestav {

// Facility user, and each level's severity: DEBUG debug, INFO info, ERROR
// err, CRIT crit; a level without a name is a notice.
inline constexpr int facility_user = 1 << 3;
inline constexpr int severity_notice = 5;
inline constexpr int severity_of_level[] = {severity_notice, 7, 6, 3, 2};

inline int severity_of(std::uint32_t level) noexcept {
    return level < std::size(severity_of_level) ? severity_of_level[level] : severity_notice;
}

}  // namespace kestav
